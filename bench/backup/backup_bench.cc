// Times a state backup (the offline snapshot: database export, tar of the
// Rozoriz files, encryption, full read-back, publish) and the verification
// of the published file (decrypt, extract, import into a scratch database,
// fingerprints), each against the raw tools on the same database:
//   backup        vs  sqlite3 .backup; gzip; openssl enc -aes-256-ctr -pbkdf2
//   verification  vs  openssl enc -d | gunzip; sqlite3 PRAGMA integrity_check
// Every phase runs in a child process; its peak resident memory is the
// child's getrusage maxrss, which stays bounded because every step streams.
//
//   pexo_backup_bench [size-MiB]     (default 64; 1024 for the large run)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

using namespace pexo;
using namespace pexo::manager;

namespace {

// Sets up an emulated host with a populated database and recipe files, then measures four phases
// in forked children: our backup, our verification, and the two raw pipelines. The order matters,
// because the backup child sends its id and digest through a pipe to the parent, and the
// verification child needs both. In the same way the raw verification reads the encrypted file
// that the raw backup wrote. A phase that fails ends the program, so the table appears only after
// all four have succeeded. The pass phrase here serves both sides.
const char* kPass = "benchmark backup pass phrase";

using Clock = std::chrono::steady_clock;

// Being noreturn, it lets callers dereference a Result right after the check that would have ended
// here.
[[noreturn]] void Die(const std::string& what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), st.text().c_str());
  std::exit(1);
}

// Cost of one phase: wall time from before the fork until the child is reaped, and resource use as
// wait4 reports it.
struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the child and its children
  // For a shell pipeline this is the largest single process, not the sum of all its tools.
  long peakMiB = 0;
};

// Runs `body` in a child process; its exit code 0 means success.
Run InChild(const std::string& what, const std::function<int()>& body) {
  // Empties the output buffers before the fork; otherwise the child would inherit pending text and
  // could print it a second time.
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork", Error("fork failed"));
  // _exit skips the exit handlers and static destructors copied from the parent, and main's
  // locals, such as the emulated host, are never unwound in the child.
  if (pid == 0) _exit(body());
  int status = 0;
  struct rusage ru {};
  // wait4 gives the usage of this one child, so phases do not add up. A child killed by a signal
  // fails WIFEXITED and counts as a failure.
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    std::exit(1);
  }
  // Joins the two parts of a timeval: 2 s and 500000 us become 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB.
  return Run{std::chrono::duration<double>(Clock::now() - t0).count(), secs(ru.ru_utime) + secs(ru.ru_stime),
             ru.ru_maxrss / 1024};
}

// The child becomes bash itself, so its usage covers the tools it waits for. With pipefail, a
// failure in any stage of a pipeline fails the run, not just one in the last stage.
Run Shell(const std::string& cmd) {
  return InChild(cmd, [&] {
    execl("/bin/bash", "bash", "-o", "pipefail", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; the nonzero code makes InChild stop the benchmark.
    return 127;
  });
}

// Telemetry and logger rows until the file holds about `bytes`.
void Populate(const Context& ctx, database::Handle& db, uint64_t bytes) {
  // Parents go in first: the machine names the line and the connection, and the rows added below
  // name the machine.
  for (const char* sql :
       {"INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
        "('line-1','Linea','','{}','2024-05-01 10:00:00','2024-05-01 10:00:00')",
        "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
        "('conn-1','PLC','opc.tcp://10.0.0.1:4840','2024-05-01 10:00:00','2024-05-01 10:00:00')",
        "INSERT INTO machines(id,line_id,connection_id,module_type,module_version,name,position,revision,"
        "config_json,created_at,updated_at) VALUES "
        "('m-1','line-1','conn-1','press','1.0.0','Pressa',0,1,'{}','2024-05-01 10:00:00','2024-05-01 10:00:00')"}) {
    if (auto r = db.Exec(ctx, sql); !r.ok()) Die("populate", r.status());
  }
  constexpr int64_t kBatch = 20000;
  // The size is tested before each batch, so the file can pass the target by up to one batch of
  // both tables, and a target of 0 adds no rows.
  for (int64_t base = 0;; base += kBatch) {
    // Size in bytes from the page count: 16384 pages of 4096 bytes are 67108864, or 64 MiB.
    auto size = db.QueryRow(ctx, "SELECT page_count*page_size FROM pragma_page_count(), pragma_page_size()");
    if (!size.ok()) Die("size", size.status());
    if (static_cast<uint64_t>((**size)[0].int64()) >= bytes) break;
    // The base keeps ids and times distinct between batches: the first makes t-1 to t-20000, the
    // second t-20001 to t-40000.
    const std::string n = std::to_string(base), m = std::to_string(kBatch);
    auto a = db.Exec(ctx,
                     "INSERT INTO telemetry_history(id,machine_id,signal_id,value_json,quality,recorded_at) "
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + m + ") "
                     "SELECT printf('t-%d'," + n + "+x),'m-1',printf('signal-%d',x%40),"
                     "printf('{\"v\":%d,\"s\":\"%s\"}',x,hex(randomblob(20))),'good',"
                     "strftime('%Y-%m-%d %H:%M:%f','2024-05-01',printf('+%d seconds'," + n + "+x)) FROM c");
    if (!a.ok()) Die("populate telemetry", a.status());
    auto b = db.Exec(ctx,
                     "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) "
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + m + ") "
                     "SELECT 'm-1',printf('logger-%d',x%10),printf('[%d,\"%s\"]',x,lower(hex(randomblob(12)))),"
                     "'good',strftime('%Y-%m-%d %H:%M:%f','2024-05-01',printf('+%d seconds'," + n + "+x)) FROM c");
    if (!b.ok()) Die("populate logger", b.status());
  }
  // Moves the write-ahead log into the main file and empties it, so the file size read later
  // covers all rows.
  if (auto r = db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r.ok()) Die("checkpoint", r.status());
}

config::Config Enrollment() { return testing::SampleEnrollment("development"); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  win::testing::TempHost host;
  const Context ctx = Context::Background();
  const config::Config config = Enrollment();
  if (Status st = config::PrepareLayout(config); !st.ok()) Die("layout", st);
  if (Status st = config::mkdirAllExact(winpath::Dir(config.rozorizDataRoot), 0700); !st.ok()) Die("data root", st);
  {
    auto guard = lockfile::LockRozorizStateRoot(config.rozorizDataRoot, true);
    if (!guard.ok()) Die("state root guard", guard.status());
    (void)(*guard)->Close();
  }
  const std::string data = winpath::Join(config.rozorizDataRoot, "data");
  if (Status st = config::mkdirAllExact(winpath::Join(data, "recipes"), 0700); !st.ok()) Die("data", st);
  // Adds 2 MiB of files (32 of 64 KiB), each one letter repeated; file 26 starts again at 'a'.
  // Only our backup has these to handle, as the raw tools read the database alone.
  for (int i = 0; i < 32; ++i) {
    const std::string bytes(64 * 1024, static_cast<char>('a' + i % 26));
    if (Status st =
            config::atomicWriteDurable(winpath::Join(data, "recipes\\r" + std::to_string(i) + ".json"), bytes, 0600);
        !st.ok()) {
      Die("file", st);
    }
  }
  const std::string sqlite = winpath::Join(data, "archive.sqlite");
  {
    auto db = database::OpenSQLite(ctx, sqlite, true);
    if (!db.ok()) Die("open", db.status());
    if (Status st = database::Migrate(ctx, *db); !st.ok()) Die("migrate", st);
    std::printf("populating %llu MiB ...\n", static_cast<unsigned long long>(mib));
    Populate(ctx, *db, mib << 20);
    // Closed before the first fork, since an SQLite connection must not be carried into a child
    // process.
    db->Close();
  }
  const std::string hostDb = host.HostPath(sqlite);
  const uint64_t dbBytes = std::filesystem::file_size(hostDb);

  state::SQLiteStateOptions options;
  options.Passphrase = kPass;
  auto state = state::NewSQLiteState(options, config);
  if (!state.ok()) Die("state", state.status());

  // The child writes the backup reference where the parent reads it back.
  int fds[2];
  // The snapshot result lives in the child's memory and is lost when it exits, so the pipe has to
  // exist before the fork for both processes to share it.
  if (pipe(fds) != 0) Die("pipe", Error("pipe failed"));
  const Run backup = InChild("backup", [&] {
    if (std::getenv("PEXO_BENCH_STEPS")) {
      // The durable calls of the backup, each with the time it ended at.
      const Clock::time_point t0 = Clock::now();
      // Allocated with new so that it outlives this block and still observes the calls made by
      // Snapshot below.
      new win::testing::CallObserver([t0](std::string_view call, std::string_view path) {
        if (call != "FlushFileBuffers" && call != "MoveFileEx" && call != "CreateDirectory" &&
            call != "RemoveDirectory") {
          return;
        }
        // Keeps the last path component. Without a backslash find_last_of gives npos, and npos + 1
        // wraps to 0, which keeps the whole path.
        const std::string_view name = path.substr(path.find_last_of('\\') + 1);
        std::fprintf(stderr, "  %-16.*s %-44.*s %.2f s\n", static_cast<int>(call.size()), call.data(),
                     static_cast<int>(name.size()), name.data(),
                     std::chrono::duration<double>(Clock::now() - t0).count());
      });
    }
    auto snap = (*state)->Snapshot(ctx, nullptr);
    if (!snap.ok()) {
      std::fprintf(stderr, "snapshot: %s\n", snap.status().text().c_str());
      return 1;
    }
    const std::string ref = snap->id + " " + snap->sha256;
    // The parent reads only after this child has exited, which works because the short reference
    // fits in the pipe's buffer.
    return write(fds[1], ref.data(), ref.size()) == static_cast<ssize_t>(ref.size()) ? 0 : 1;
  });
  // With the parent's own write end closed, an empty pipe reads as end of input instead of
  // blocking.
  close(fds[1]);
  char ref[160] = {};
  const ssize_t got = read(fds[0], ref, sizeof ref - 1);
  close(fds[0]);
  // Expects a 36-character id, a space and 64 hex digits of SHA-256, 101 bytes in all. The larger
  // buffer lets a longer reference show up as a wrong length.
  if (got != 36 + 1 + 64) Die("reference", Error("child wrote no backup reference"));
  const std::string id(ref, 36), sha(ref + 37, 64);
  // This child starts from the parent's state object, untouched by whatever the backup child
  // changed in its own copy. Removing the scratch data is part of the measured time.
  const Run verify = InChild("verification", [&] {
    auto v = (*state)->verify(ctx, id, sha, 1);
    if (!v.ok()) {
      std::fprintf(stderr, "verify: %s\n", v.status().text().c_str());
      return 1;
    }
    return state::removeAll(v->scratch).ok() ? 0 : 1;
  });
  const std::string backupFile =
      host.HostPath(winpath::Join(config::StateBackupsDir(config), id + std::string(state::kBackupSuffix)));

  const std::string work = host.HostPath("C:\\ProgramData");
  // The single quotes keep the spaces of the pass phrase within one shell argument.
  const std::string enc = "openssl enc -aes-256-ctr -pbkdf2 -pass pass:'" + std::string(kPass) + "'";
  // The copy must be complete before gzip reads it, hence the &&; both steps count towards the raw
  // time.
  const Run rawBackup = Shell("sqlite3 " + hostDb + " \".backup " + work + "/raw.sqlite\" && gzip -6 -c " + work +
                              "/raw.sqlite | " + enc + " -out " + work + "/raw.enc");
  const Run rawVerify = Shell(enc + " -d -in " + work + "/raw.enc | gunzip > " + work +
                              "/raw-restored.sqlite && sqlite3 " + work +
                              "/raw-restored.sqlite 'PRAGMA integrity_check' > /dev/null");

  std::printf("\ndatabase %.1f MiB; backup file %.1f MiB; sqlite3 .backup|gzip|openssl %.1f MiB\n",
              dbBytes / 1048576.0, std::filesystem::file_size(backupFile) / 1048576.0,
              std::filesystem::file_size(work + "/raw.enc") / 1048576.0);
  // CPU time shows the work done apart from other load on the machine.
  std::printf("%-14s %9s %9s %8s %9s %9s %9s %10s %10s\n", "phase", "ours s", "raw s", "ratio", "ours cpu", "raw cpu",
              "cpu ratio", "ours MiB", "raw MiB");
  // Ratios are ours over raw, so 3 s against 2 s prints 1.50, and a value below 1 means ours was
  // faster.
  auto row = [](const char* name, const Run& ours, const Run& raw) {
    std::printf("%-14s %9.2f %9.2f %8.2f %9.2f %9.2f %9.2f %10ld %10ld\n", name, ours.seconds, raw.seconds,
                ours.seconds / raw.seconds, ours.cpuSeconds, raw.cpuSeconds, ours.cpuSeconds / raw.cpuSeconds,
                ours.peakMiB, raw.peakMiB);
  };
  row("backup", backup, rawBackup);
  row("verification", verify, rawVerify);
  return 0;
}
