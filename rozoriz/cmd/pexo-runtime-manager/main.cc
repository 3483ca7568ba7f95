// pexo-runtime-manager.exe: one command word per run.
#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view kProductName = "Pexo Rozoriz Manager";
constexpr std::string_view kVersion = "0.47.30";
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%.*s %.*s\n", static_cast<int>(kProductName.size()), kProductName.data(),
                static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  std::fputs("{\"error\":{\"code\":\"usage\",\"message\":\"unknown command\"}}\n", stderr);
  return 1;
}
