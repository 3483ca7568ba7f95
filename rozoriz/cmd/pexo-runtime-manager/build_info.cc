// The build-information record of the executable: a section that a verifier
// reads without running the program. Lines "key=value": the main component,
// the target operating system and architecture, and whether code from
// another language's toolchain was linked in (0: none).
namespace {

[[gnu::used, gnu::retain, gnu::section(".pexo.buildinfo")]] const char kBuildInfo[] =
    "pexo-buildinfo-v1\n"
    "main=rozoriz/cmd/pexo-runtime-manager\n"
    "os=windows\n"
    "arch=amd64\n"
    "foreign-native=0\n";

}  // namespace
