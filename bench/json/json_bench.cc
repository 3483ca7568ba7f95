// Prints, in one run on the same bytes:
//  - strictJSON decode of a 1 MiB record against nlohmann::json::parse;
//  - atomicJSON write latency on an emulated host against a plain POSIX
//    temporary-file write, fsync and rename of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"

namespace {

namespace json = pexo::json;
using Clock = std::chrono::steady_clock;

// The members cover integers, strings, a bool, a double, an array, a map and an optional, so one
// decode exercises each of these kinds of value.
struct Entry {
  int64_t id = 0;
  std::string name;
  std::string digest;
  bool active = false;
  double weight = 0;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counters;
  std::optional<std::string> note;
  // Ties each JSON key to its member. A new member also has to be listed here, or the codec has no
  // key for it.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("id", &Entry::id), json::Field("name", &Entry::name), json::Field("digest", &Entry::digest),
      json::Field("active", &Entry::active), json::Field("weight", &Entry::weight),
      json::Field("tags", &Entry::tags), json::Field("counters", &Entry::counters),
      json::Field("note", &Entry::note, json::kOmitEmpty));
};

struct Big {
  int64_t formatVersion = 1;
  std::string releaseName;
  std::vector<Entry> entries;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &Big::formatVersion), json::Field("releaseName", &Big::releaseName),
                   json::Field("entries", &Big::entries));
};

// main fills this by position, so reordering the members would put values under the wrong keys
// without a compile error among the strings.
struct Pointer {
  int64_t formatVersion = 1;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string operationId;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Pointer::formatVersion), json::Field("releaseName", &Pointer::releaseName),
      json::Field("buildId", &Pointer::buildId), json::Field("manifestSha256", &Pointer::manifestSha256),
      json::Field("operationId", &Pointer::operationId));
};

// Takes its argument by value, so sorting leaves the caller's samples in order. With an even count
// it returns the upper of the two middle values: 30 samples give index 15, the sixteenth smallest.
// The vector must not be empty.
double MedianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs f the given number of times and returns the median in microseconds. f reports success as a
// bool, and one failure ends the program, so a broken step cannot pass as a fast one. rounds must
// be at least 1; with exactly 1 the median is that single sample, which the write loop in main
// relies on.
template <class F>
double Time(int rounds, F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!f()) {
      std::fprintf(stderr, "benchmark step failed\n");
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return MedianMicros(samples);
}

std::string MakeMiB() {
  Big big;
  big.releaseName = "build-1.2.3-0123456789abcdef";
  for (int i = 0;; ++i) {
    Entry e;
    e.id = i;
    // The name carries angle brackets and a two-byte UTF-8 character, so the text is not plain
    // ASCII letters.
    e.name = "machine <" + std::to_string(i) + "> line \xC3\xA9";
    // One hex digit repeated 64 times, picked by the index: entry 10 gets 64 times 'a'.
    e.digest = std::string(64, "0123456789abcdef"[i % 16]);
    e.active = i % 3 == 0;
    e.weight = i * 0.125;
    e.tags = {"alpha", "beta", "t" + std::to_string(i)};
    e.counters = {{"ok", i}, {"fail", i / 7}};
    if (i % 5 == 0) e.note = "note";
    big.entries.push_back(std::move(e));
    // Measuring means encoding the whole record again, so it is done only after entries 0, 256,
    // 512 and so on. The result can therefore run past 1 MiB by up to 256 entries.
    if (i % 256 == 0 && json::EncodeIndented(big)->size() >= (1u << 20)) break;
  }
  return *json::EncodeFile(big);
}

// The number n makes the temporary name unique, which O_EXCL needs because it refuses a name that
// already exists.
bool RawWrite(const std::string& dir, const std::string& target, const std::string& bytes, int n) {
  std::string temp = dir + "/.raw-" + std::to_string(n);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and fsync runs only after a full write.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  // Syncing the directory is what makes the rename itself durable, not just the file content.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ok = ::fsync(dfd) == 0 && ok;
    ::close(dfd);
  }
  return ok;
}

}  // namespace

int main() {
  const std::string doc = MakeMiB();
  const int kDecodeRounds = 30;
  // The target object lives inside the lambda, so building and freeing it is part of the time, as
  // it is for the parsed value on the other side.
  double ours = Time(kDecodeRounds, [&] {
    Big b;
    return json::strictJSON(doc, b).ok();
  });
  // parse throws on bad input; the catch turns that into false, which Time reports as a failed
  // step.
  double raw = Time(kDecodeRounds, [&] {
    try {
      auto v = nlohmann::json::parse(doc);
      return v.is_object();
    } catch (...) {
      return false;
    }
  });
  std::printf("strictJSON decode of %zu bytes: %.0f us; nlohmann::json::parse: %.0f us; ratio %.2f\n", doc.size(),
              ours, raw, ours / raw);

  pexo::win::testing::TempHost host;
  const std::string dir = "C:\\ProgramData\\Bench";
  if (!pexo::win::CreateDirectory(dir, nullptr).ok()) {
    std::fprintf(stderr, "cannot create %s\n", dir.c_str());
    return 1;
  }
  Pointer p{1, "build-1.2.3-0123456789abcdef", "build-1.2.3", std::string(64, 'a'),
            "6f1c2b8e-3d4a-4f5b-9c6d-7e8f9a0b1c2d"};
  // Encoded once, outside the timing, so the raw side writes ready bytes while atomicJSON is
  // handed the record itself.
  const std::string bytes = *json::EncodeFile(p);
  const int kWriteRounds = 200;
  const std::string linux_dir = host.HostPath(dir);
  // Alternated round by round, so that both see the same state of the disk.
  std::vector<double> atomicSamples, plainSamples;
  for (int n = 0; n < kWriteRounds; ++n) {
    atomicSamples.push_back(
        Time(1, [&] { return pexo::manager::config::atomicJSON(dir + "\\current.json", p, 0600).ok(); }));
    plainSamples.push_back(Time(1, [&] { return RawWrite(linux_dir, linux_dir + "/raw.json", bytes, n); }));
  }
  const double atomic = MedianMicros(atomicSamples), plain = MedianMicros(plainSamples);
  std::printf("atomicJSON write of %zu bytes: %.0f us; raw write+fsync+rename: %.0f us; ratio %.2f\n", bytes.size(),
              atomic, plain, atomic / plain);
  return 0;
}
