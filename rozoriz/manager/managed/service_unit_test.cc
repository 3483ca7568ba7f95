// The Linux service unit text, its path quoting and the native socket
// directory rule.
#include <gtest/gtest.h>

#include "rozoriz/manager/managed/service_unit.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::managed {
namespace {

using manager::testing::SampleEnrollment;

// A directory whose "core.sock" path is `total` bytes long.
std::string SocketDirOfLength(size_t total) {
  // The base has 7 bytes and the socket suffix 10, so a total of 107 gives 90 letters and a
  // directory of 97 bytes. A total below 17 would wrap the unsigned subtraction.
  const std::string base = "C:\\run\\";
  return base + std::string(total - base.size() - std::string("\\core.sock").size(), 'a');
}

TEST(NativeSocketPathTest, BoundsAndProtectedRoots) {
  const manager::config::Config c = SampleEnrollment("production");  // roots under C:\ProgramData\Pexo
  struct Case {
    std::string dir;
    std::string_view want;  // empty: accepted
  };
  // The lengths 107 and 108 sit on either side of the limit. The entry with a NUL passes its
  // length of 8 explicitly, because a string made from the bare literal would stop at the NUL and
  // lose the very byte under test.
  const Case cases[] = {
      {"C:\\run\\pexo", ""},
      {SocketDirOfLength(107), ""},
      {SocketDirOfLength(108), kSocketDirectoryBounded},
      {"run\\pexo", kSocketDirectoryBounded},
      {"C:\\run\\..\\pexo", kSocketDirectoryBounded},
      {"C:\\run\\pexo\\", kSocketDirectoryBounded},
      {"C:\\", kSocketDirectoryBounded},
      {std::string("C:\\run\n"), kSocketDirectoryBounded},
      {std::string("C:\\run\0x", 8), kSocketDirectoryBounded},
      {"C:\\ProgramData\\Pexo\\rozoriz\\data", kSocketDirectoryShared},
      {"C:\\ProgramData\\Pexo\\inbox\\sock", kSocketDirectoryShared},
      {"C:\\ProgramData\\Pexo", kSocketDirectoryShared},  // parent of the state root
      {"C:\\ProgramData\\Pexo\\state\\x", kSocketDirectoryShared},
      {"C:\\ProgramData\\Pexo\\releases", kSocketDirectoryShared},
      // A name that only begins with a root's name is another directory.
      {"C:\\ProgramData\\Pexo\\inboxes", ""},
      {"C:\\ProgramData\\Pexo\\state-sock", ""},
  };
  for (const Case& k : cases) {
    Status st = nativeSocketPath(k.dir, c);
    if (k.want.empty()) {
      EXPECT_TRUE(st.ok()) << k.dir << ": " << st.text();
    } else {
      // The whole message is compared, so a directory refused by the wrong one of the two rules
      // fails the test too.
      EXPECT_EQ(st.text(), k.want) << k.dir;
    }
  }
}

TEST(UnitPathTest, QuotesAndRefuses) {
  // With the C++ escapes removed, C:\a b\x becomes "C:\\a b\\x": the backslashes are doubled, the
  // space stays, and the quotes belong to the result.
  EXPECT_EQ(*unitPath("C:\\a b\\x"), "\"C:\\\\a b\\\\x\"");
  EXPECT_EQ(*unitPath("C:\\say \"hi\"\\100%"), "\"C:\\\\say \\\"hi\\\"\\\\100%%\"");
  // One path for each ground of refusal: relative, not normalized, carriage return, trailing
  // separator, and an embedded NUL kept by the explicit length of 5.
  for (std::string bad : {std::string("x\\y"), std::string("C:\\a\\..\\b"), std::string("C:\\a\r"),
                          std::string("C:\\a\\"), std::string("C:\\a\0", 5)}) {
    EXPECT_EQ(unitPath(bad).status().text(), kServicePathsRequired) << bad;
  }
}

TEST(SystemdUnitTest, WindowsEnrollmentsAreRefused) {
  SystemdUnitInputs in{"C:\\m\\pexo-runtime-manager.exe", "C:\\c\\enrollment.json", "C:\\c\\private.json", "", ""};
  // Both samples pass validation, since the message expected here comes only from the check after
  // it. Development and production are refused with the same words.
  EXPECT_EQ(SystemdUnit(SampleEnrollment("production"), in).status().text(), kLinuxServiceRequired);
  EXPECT_EQ(SystemdUnit(SampleEnrollment("development"), in).status().text(), kLinuxServiceRequired);
  manager::config::Config linux_form = SampleEnrollment("production");
  linux_form.platform = "linux-amd64";
  EXPECT_FALSE(SystemdUnit(linux_form, in).ok());  // this build validates only its own platform
  // An enrollment without a project must fail in validation. Any message other than the Linux
  // refusal shows that validation ran before the platform check.
  manager::config::Config broken = SampleEnrollment("production");
  broken.projectId = "";
  EXPECT_NE(SystemdUnit(broken, in).status().text(), kLinuxServiceRequired);
}

// Calls the renderer directly, because SystemdUnit refuses the Windows sample before any text is
// made. The expected text is built from blocks, so that the optional lines can be slotted in
// between them.
TEST(SystemdUnitTest, TextLineByLine) {
  manager::config::Config c = SampleEnrollment("production");
  SystemdUnitInputs in{"C:\\m\\pexo-runtime-manager.exe", "C:\\c\\enrollment.json", "C:\\c\\private.json", "", ""};
  // The leading line break is the blank line that follows ExecStart, or the boot check lines when
  // there are any.
  const std::string tail =
      "\n"
      "Restart=on-failure\nRestartSec=5s\nTimeoutStopSec=240s\nKillMode=mixed\nUMask=0077\nNoNewPrivileges=true\n"
      "ProtectSystem=strict\nProtectHome=read-only\nPrivateTmp=true\nProtectKernelTunables=true\n"
      "ProtectKernelModules=true\nProtectControlGroups=true\nRestrictSUIDSGID=true\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\n"
      "AmbientCapabilities=CAP_SETUID\n";
  const std::string head =
      "[Unit]\nDescription=Pexo Rozoriz Manager\nAfter=systemd-tmpfiles-setup.service network-online.target\n"
      "Wants=network-online.target\n";
  // The two leading line breaks belong to the fixed text and remain even when no dependency lines
  // precede them.
  const std::string service =
      "\n\n[Service]\nType=simple\nUser=root\nGroup=root\n"
      "ExecStart=\"C:\\\\m\\\\pexo-runtime-manager.exe\" serve --config \"C:\\\\c\\\\enrollment.json\" "
      "--private-settings \"C:\\\\c\\\\private.json\"\n";
  // The order is part of the expectation: state, releases, then data, as the renderer gathers
  // them.
  const std::string roots =
      "\"C:\\\\ProgramData\\\\Pexo\\\\state\" \"C:\\\\ProgramData\\\\Pexo\\\\releases\" "
      "\"C:\\\\ProgramData\\\\Pexo\\\\rozoriz\\\\data\"";
  const std::string install = "\n\n[Install]\nWantedBy=multi-user.target\n";

  // Exactly three writable paths without socket directory and host control.
  EXPECT_EQ(*RenderSystemdUnit(c, in), head + service + tail + "ReadWritePaths=" + roots + install);

  // Turns on all the optional parts at once. This fixes their places: dependencies at the end of
  // [Unit], the check right after ExecStart, and the socket directory before the host control root
  // in the writable list.
  in.nativeSocketDirectory = "C:\\run\\pexo";
  in.bootCheckExecutable = "C:\\m\\check.exe";
  c.hostControl = true;
  EXPECT_EQ(*RenderSystemdUnit(c, in),
            head +
                "Requires=pexo-runtime-manager-recovery.service\nAfter=pexo-runtime-manager-recovery.service\n" +
                service + "ExecStartPost=\"C:\\\\m\\\\check.exe\" software-check-boot\nTimeoutStartSec=150s\n" +
                tail + "ReadWritePaths=" + roots + " \"C:\\\\run\\\\pexo\" \"C:\\\\ProgramData\\\\Pexo\\\\rozoriz\\\\host-control\"" +
                install);

  // The directory is the inbox itself, so the equality test of the socket rule decides. It shows
  // that the renderer applies that rule without relying on SystemdUnit.
  in.nativeSocketDirectory = "C:\\ProgramData\\Pexo\\inbox";
  EXPECT_EQ(RenderSystemdUnit(c, in).status().text(), kSocketDirectoryShared);
  // With the socket directory cleared again, the relative private path is the only bad input left,
  // and its refusal must come through unitPath.
  in.nativeSocketDirectory = "";
  in.privatePath = "private.json";
  EXPECT_EQ(RenderSystemdUnit(c, in).status().text(), kServicePathsRequired);
}

}  // namespace
}  // namespace pexo::manager::managed
