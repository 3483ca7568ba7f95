/*
 * Writes files with chosen contents and security descriptors on a temporary host, then checks what
 * the reader returns or which refusal it gives. Accepted records are tried at the size limit and
 * with a field the reader passes on unchecked; refused ones cover kind, size, links, access and
 * content in turn.
 */
#include "rozoriz/manager/provision/provision_private_settings.h"

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/private_record.h"

namespace pexo::manager::provision {
namespace {

constexpr char kPath[] = "C:\\ProgramData\\Pexo\\private.json";
const std::string kRecord = R"({"port":18090,"environment":{},"backupPassphrase":"0123456789abcdef"})";

class PrivateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok()); }

  // A file only the current account and SYSTEM reach (`sddl` empty), or one
  // with the given descriptor.
  static void Write(const std::string& path, const std::string& bytes, const std::string& sddl = "") {
    std::string text = sddl;
    // The "P" protects the list, so no entry of the parent directory is inherited; the owner and
    // the two entries name just the current account and SYSTEM.
    if (text.empty()) {
      const std::string me = win::CurrentAccountSid().value().ToString();
      text = "O:" + me + "D:P(A;;FA;;;SY)(A;;FA;;;" + me + ")";
    }
    auto sd = win::SddlToSecurityDescriptor(text);
    ASSERT_TRUE(sd.ok()) << sd.status().text();
    win::SecurityAttributes sa{&*sd};
    // Creates only a new file, so a leftover at the path fails the test here instead of keeping
    // its old descriptor.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, &sa, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
    // The file was opened without sharing, so the reader could not open it until this handle is
    // closed.
    ASSERT_TRUE(f->Close().ok());
  }

  win::testing::TempHost host_;
};

// A record padded with blanks to exactly `size` bytes.
std::string Padded(size_t size) { return kRecord + std::string(size - kRecord.size(), ' '); }

TEST_F(PrivateSettingsTest, ReadsTheStrictRecord) {
  // Exactly the limit, the largest size accepted; blanks after the value are plain JSON white
  // space.
  Write(kPath, Padded(65536));
  Result<config::PrivateSettings> ps = ReadPrivateSettings(kPath);
  ASSERT_TRUE(ps.ok()) << ps.status().text();
  EXPECT_EQ(ps->port, 18090);
  EXPECT_EQ(ps->backupPassphrase, "0123456789abcdef");
}

TEST_F(PrivateSettingsTest, Refusals) {
  const std::string me = win::CurrentAccountSid().value().ToString();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string_view error;
  };
  const std::string link = "C:\\ProgramData\\Pexo\\link.json";
  // The messages show which stage refuses: kind and size come first, then the handle's protection,
  // then the content. A row meant for a later stage must therefore pass the earlier ones.
  const Case cases[] = {
      {"one byte too many", [] { Write(kPath, Padded(65537)); }, kPrivateSettingsBounded},
      {"empty", [] { Write(kPath, ""); }, kPrivateSettingsBounded},
      {"directory", [] { ASSERT_TRUE(win::CreateDirectory(kPath, nullptr).ok()); }, kPrivateSettingsBounded},
      {"symbolic link",
       [&] {
         Write(link, kRecord);
         ASSERT_TRUE(win::CreateSymbolicLink(kPath, link, 0).ok());
       },
       kPrivateSettingsBounded},
      {"second hard link",
       [&] {
         Write(kPath, kRecord);
         ASSERT_TRUE(win::CreateHardLink(link, kPath).ok());
       },
       config::kPrivateSettingsShape},
      {"installer descriptor", [] { Write(kPath, kRecord, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"); },
       win::kPrivateOwnerRequired},
      {"administrators entry", [&] { Write(kPath, kRecord, "O:" + me + "D:P(A;;FA;;;SY)(A;;FA;;;BA)"); },
       win::kPrivateForeignEntry},
      {"unknown member", [] { Write(kPath, R"({"port":1,"passphrase":"x"})"); }, kPrivateSettingsStrict},
      {"repeated member", [] { Write(kPath, R"({"port":1,"port":2})"); }, kPrivateSettingsStrict},
      {"second value", [] { Write(kPath, kRecord + " {}"); }, kPrivateSettingsStrict},
  };
  // Clears what the previous row left. Results are ignored because a path may be absent or of the
  // other kind, where deleting a file or removing a directory fails.
  for (const Case& c : cases) {
    (void)win::DeleteFile(link);
    (void)win::DeleteFile(kPath);
    (void)win::RemoveDirectory(kPath);
    c.make();
    EXPECT_EQ(ReadPrivateSettings(kPath).status().text(), c.error) << c.name;
  }
}

TEST_F(PrivateSettingsTest, UnixOverridesAreLeftToTheirConsumers) {
  // The passphrase of one character passes too, as the reader checks the form of the record and
  // not its values.
  Write(kPath, R"({"port":18090,"environment":{},"backupPassphrase":"x","uid":1000})");
  Result<config::PrivateSettings> ps = ReadPrivateSettings(kPath);
  ASSERT_TRUE(ps.ok()) << ps.status().text();
  EXPECT_EQ(ps->uid, 1000u);
}

}  // namespace
}  // namespace pexo::manager::provision
