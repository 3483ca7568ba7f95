// Times a backup of an SQLite database (export into the portable archive,
// sealed into the encrypted container) and its restore (decrypt into a
// proven file, import into an empty database), each against the raw tools
// on the same database and the same bytes in the same run:
//   export+encrypt  vs  sqlite3 .dump | gzip -1  (and | openssl enc), then sync
//                       (the archive is gzip at the fastest level; the
//                       container is flushed)
//   decrypt+import  vs  openssl enc -d | gunzip | sqlite3
//   encrypt, decrypt alone  vs  openssl enc -aes-256-ctr
// It also prints the peak resident memory of each of our phases: it stays
// bounded whatever the database size, because every step streams.
//
//   pexo_database_backup_bench [size-MiB]     (default 1024)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/database/archive_file.h"
#include "core/database/archive_writer.h"
#include "core/database/container.h"
#include "core/database/fingerprint.h"
#include "core/database/import.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

using namespace pexo;
using namespace pexo::database;

namespace {

// Runs our export, encryption, decryption and import inside this process, and each raw pipeline in
// a shell straight after the phase it is compared with. The phases are chained through files in
// one directory: the plain archive feeds the encryption, its container feeds the decryption, and
// the first container feeds the import, so they cannot be reordered freely. Each of our phases
// resets the peak memory mark, restarts the shared clock, and reads both at its end. Source and
// restored database must have matching fingerprints before any table is printed.
const char* kPass = "benchmark backup pass phrase";
// Passed with -K, the key is used as it stands, so openssl spends no time deriving one. Its 64 hex
// digits are the 32 bytes AES-256 needs, and the 32 digits of the IV are one 16-byte block.
const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kIvHex = "000102030405060708090a0b0c0d0e0f";

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), st.text().c_str());
  std::exit(1);
}

// Resets the peak resident size, then reads it back after a phase.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads the high-water mark of resident memory, which Linux gives in KiB: "VmHWM: 204800 kB"
// yields 200. A reset lowers the mark only to what is resident at that moment, so memory still
// held from earlier phases counts too. Returns -1 when the line is absent.
long PeakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// The command is wrapped in single quotes for bash, so it must not contain one itself. The time
// includes starting the shells.
double Shell(const std::string& cmd) {
  auto t0 = Clock::now();
  int rc = std::system(("bash -o pipefail -c '" + cmd + "'").c_str());
  double s = Seconds(Clock::now() - t0);
  if (rc != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return s;
}

uint64_t FileSize(const std::string& hostPath) { return std::filesystem::file_size(hostPath); }

// kCreateNew refuses an existing file, so every phase needs a name of its own. Share mode 0 lets
// nobody else open the file while this handle is open.
Result<win::File> NewFile(const std::string& path) {
  return win::CreateFile(path, win::kGenericRead | win::kGenericWrite, 0, nullptr, win::kCreateNew,
                         win::kFileAttributeNormal);
}
Result<win::File> OpenRead(const std::string& path) {
  return win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting,
                         win::kFileAttributeNormal);
}

// Fills the database with telemetry and logger rows until it holds about
// `bytes`: text keys, JSON values with random hex, date-times, and
// automatic IDs with some deleted.
void Populate(const Context& ctx, Handle& db, uint64_t bytes) {
  // The order matters: the machine refers to the line and the connection, and all later rows refer
  // to the machine.
  const char* setup[] = {
      "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
      "('line-1','Linea','','{}','2024-05-01 10:00:00','2024-05-01 10:00:00')",
      "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
      "('conn-1','PLC','opc.tcp://10.0.0.1:4840','2024-05-01 10:00:00','2024-05-01 10:00:00')",
      "INSERT INTO machines(id,line_id,connection_id,module_type,module_version,name,position,revision,"
      "config_json,created_at,updated_at) VALUES "
      "('m-1','line-1','conn-1','press','1.0.0','Pressa',0,1,'{}','2024-05-01 10:00:00','2024-05-01 10:00:00')",
  };
  for (const char* sql : setup) {
    auto r = db.Exec(ctx, sql);
    if (!r.ok()) Die("populate", r.status());
  }
  const int64_t batch = 50000;
  // Each pass adds 50000 rows to both tables. The size is checked first, so the result may exceed
  // the target by up to one pass, and a target of 0 leaves just the setup rows.
  for (int64_t base = 0;; base += batch) {
    auto size = db.QueryRow(ctx, "SELECT page_count*page_size FROM pragma_page_count(), pragma_page_size()");
    if (!size.ok()) Die("size", size.status());
    if (static_cast<uint64_t>((**size)[0].int64()) >= bytes) break;
    // Offsets ids and timestamps so that passes never collide: with base 50000, x = 1 gives
    // t-50001, recorded 50001 seconds after the start date.
    std::string n = std::to_string(base);
    std::string m = std::to_string(batch);
    auto a = db.Exec(ctx,
                     "INSERT INTO telemetry_history(id,machine_id,signal_id,value_json,quality,recorded_at) "
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + m + ") "
                     "SELECT printf('t-%d'," + n + "+x),'m-1',printf('signal-%d',x%50),"
                     "printf('{\"v\":%d,\"s\":\"%s\"}',x,hex(randomblob(24))),'good',"
                     "strftime('%Y-%m-%d %H:%M:%f','2024-05-01',printf('+%d seconds'," + n + "+x)) FROM c");
    if (!a.ok()) Die("populate telemetry", a.status());
    // No id is given here, so the table assigns it; the delete below relies on those numbers.
    auto b = db.Exec(ctx,
                     "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) "
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + m + ") "
                     "SELECT 'm-1',printf('logger-%d',x%20),printf('[%d,\"%s\"]',x,lower(hex(randomblob(16)))),"
                     "'uncertain',strftime('%Y-%m-%d %H:%M:%f','2024-05-01',printf('+%d seconds'," + n + "+x)) FROM c");
    if (!b.ok()) Die("populate logger", b.status());
    // Leaves gaps in the automatic ids, 50 for every 50000 consecutive ones. Multiples of 1000
    // from earlier passes are already gone, so each pass removes only new rows.
    auto d = db.Exec(ctx, "DELETE FROM logger_samples WHERE id % 1000 = 0");
    if (!d.ok()) Die("populate delete", d.status());
  }
  // Without this, recent rows could still sit in the write-ahead log, and the size taken from the
  // main file would be too small.
  auto cp = db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!cp.ok()) Die("checkpoint", cp.status());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  win::testing::TempHost host;
  const Context ctx = Context::Background();
  const std::string dir = "C:\\ProgramData\\bench";
  if (Status st = win::CreateDirectory(dir, nullptr); !st.ok()) Die("mkdir", st);
  // hp and wp name the same file in two ways: hp gives the real path for the Linux tools, wp the
  // Windows path for calls that go through the emulated host.
  auto hp = [&](const std::string& name) { return host.HostPath(dir + "\\" + name); };
  auto wp = [&](const std::string& name) { return dir + "\\" + name; };

  // This connection stays open through all phases, because the exports and the final fingerprint
  // read from it.
  auto source = OpenSQLite(ctx, wp("source.sqlite"), true);
  if (!source.ok()) Die("open", source.status());
  if (Status st = Migrate(ctx, *source); !st.ok()) Die("migrate", st);
  std::printf("populating %llu MiB ...\n", static_cast<unsigned long long>(mib));
  // The shift turns MiB into bytes: 1024 becomes 1073741824.
  Populate(ctx, *source, mib << 20);
  const uint64_t dbBytes = FileSize(hp("source.sqlite"));
  std::printf("database: %.1f MiB\n", dbBytes / 1048576.0);

  // Ours: export straight into the container, one pass.
  ResetPeak();
  auto t0 = Clock::now();
  {
    auto out = NewFile(wp("backup.container"));
    if (!out.ok()) Die("create", out.status());
    // The writer holds a pointer to the sink and the sink one to the file, so they are declared in
    // this order and destroyed in reverse.
    FileSink sink(&*out);
    auto w = EncryptWriter(&sink, kPass);
    if (!w.ok()) Die("encrypt", w.status());
    auto list = exportSnapshot(ctx, *source, **w, false);
    if (!list.ok()) Die("export", list.status());
    // Close finishes the container and may still write, so it has to come before the flush;
    // flushing first could leave the end of the file out.
    if (Status st = (*w)->Close(); !st.ok()) Die("seal", st);
    if (Status st = win::FlushFileBuffers(*out); !st.ok()) Die("flush", st);
  }
  const double exportEncrypt = Seconds(Clock::now() - t0);
  const long exportPeak = PeakMiB();
  // Each raw tool runs right after our matching phase, so both see the same
  // load on the machine.
  const std::string enc = std::string("openssl enc -aes-256-ctr -K ") + kKeyHex + " -iv " + kIvHex;
  // The sync matches the flush in our phase, so both times include getting the data to disk.
  const double dumpGzip = Shell("sqlite3 " + hp("source.sqlite") + " .dump | gzip -1 > " + hp("dump.sql.gz") +
                                " && sync " + hp("dump.sql.gz"));
  // Repeats the whole dump with encryption added, so this is a full time of its own and not an
  // extra to add to the previous one.
  const double dumpGzipEnc = Shell("sqlite3 " + hp("source.sqlite") + " .dump | gzip -1 | " + enc + " > " +
                                   hp("dump.enc") + " && sync " + hp("dump.enc"));

  // The plain archive alone (same bytes the container seals).
  {
    // Not timed: this only prepares the input for the two encryption runs and the archive size
    // printed at the end.
    auto out = NewFile(wp("archive.gz"));
    if (!out.ok()) Die("create", out.status());
    FileSink sink(&*out);
    auto list = exportSnapshot(ctx, *source, sink, false);
    if (!list.ok()) Die("export", list.status());
  }
  ResetPeak();
  t0 = Clock::now();
  {
    auto in = OpenRead(wp("archive.gz"));
    auto out = NewFile(wp("archive.container"));
    // Reports the input's error if it failed to open, otherwise the output's.
    if (!in.ok() || !out.ok()) Die("open", in.ok() ? out.status() : in.status());
    FileSink sink(&*out);
    auto w = EncryptWriter(&sink, kPass);
    if (!w.ok()) Die("encrypt", w.status());
    // One buffer of 1 MiB is reused for the whole archive, which keeps memory flat. A read may
    // return less than that, so only the first *n bytes are passed on, and a read of 0 bytes ends
    // the loop.
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = win::ReadFile(*in, buf.data(), buf.size());
      if (!n.ok()) Die("read", n.status());
      if (*n == 0) break;
      if (Status st = (*w)->Write(std::string_view(buf.data(), *n)); !st.ok()) Die("seal", st);
    }
    if (Status st = (*w)->Close(); !st.ok()) Die("seal", st);
  }
  const double encryptOnly = Seconds(Clock::now() - t0);
  const long encryptPeak = PeakMiB();
  // Encrypts the same archive, also without a sync, and leaves the file that the raw decryption
  // below reads.
  const double opensslEnc = Shell(enc + " -in " + hp("archive.gz") + " -out " + hp("archive.ctr"));

  ResetPeak();
  t0 = Clock::now();
  {
    auto in = OpenRead(wp("archive.container"));
    auto out = NewFile(wp("archive.plain"));
    if (!in.ok() || !out.ok()) Die("open", in.ok() ? out.status() : in.status());
    FileSource src(&*in);
    FileSink sink(&*out);
    // The plain bytes go directly to the output file, with no import, so this row shows decryption
    // by itself.
    if (Status st = DecryptToSink(src, kPass, sink, kContainerMaxLimit); !st.ok()) Die("decrypt", st);
  }
  const double decryptOnly = Seconds(Clock::now() - t0);
  const long decryptPeak = PeakMiB();
  const double opensslDec = Shell(enc + " -d -in " + hp("archive.ctr") + " -out " + hp("archive.ctr.plain"));

  // Ours: decrypt into a proven file, then import into an empty database.
  auto target = OpenSQLite(ctx, wp("target.sqlite"), true);
  if (!target.ok()) Die("open", target.status());
  // The schema is created before the clock starts, so the restore time covers decryption and
  // import only.
  if (Status st = Migrate(ctx, *target); !st.ok()) Die("migrate", st);
  ResetPeak();
  t0 = Clock::now();
  {
    auto in = OpenRead(wp("backup.container"));
    if (!in.ok()) Die("open", in.status());
    FileSource src(&*in);
    // Decryption has to succeed as a whole before the import starts; a failure here ends the run
    // with the target still empty of imported rows.
    auto plain = DecryptToFileLimit(src, kPass, dir, kContainerMaxLimit);
    if (!plain.ok()) Die("decrypt", plain.status());
    FileSource archive(&plain->file);
    // Import reads through the handle of the decrypted file, which must stay open until it
    // returns. Closing and deleting that file still falls within the measured time.
    if (Status st = Import(ctx, *target, &archive, ImportOptions{dir}); !st.ok()) Die("import", st);
    (void)plain->file.Close();
    (void)win::DeleteFile(plain->path);
  }
  const double decryptImport = Seconds(Clock::now() - t0);
  const long importPeak = PeakMiB();
  // Starts from a new file without a schema, since the SQL dump creates its own tables.
  const double restoreRaw =
      Shell(enc + " -d -in " + hp("dump.enc") + " | gunzip | sqlite3 " + hp("restored-by-sqlite3.sqlite"));

  // Taken outside the timed blocks. The source has not changed since the export, so any difference
  // comes from the round trip, and the times are then not reported.
  auto a = Fingerprint(ctx, *source);
  auto b = Fingerprint(ctx, *target);
  if (!a.ok() || !b.ok() || !Compare(*a, *b).ok()) {
    std::fprintf(stderr, "restored database differs from its source\n");
    return 1;
  }
  source->Close();
  target->Close();

  const uint64_t archiveBytes = FileSize(hp("archive.gz"));
  std::printf("\narchive %.1f MiB, container %.1f MiB, sqlite3 dump.gz %.1f MiB\n", archiveBytes / 1048576.0,
              FileSize(hp("backup.container")) / 1048576.0, FileSize(hp("dump.sql.gz")) / 1048576.0);
  std::printf("%-40s %9s %9s %8s\n", "phase", "ours s", "raw s", "ratio");
  auto row = [](const char* name, double ours, double raw) {
    std::printf("%-40s %9.2f %9.2f %8.2f\n", name, ours, raw, ours / raw);
  };
  // The first two rows set the same time of ours against two raw ones: 12 s against 8 s gives
  // 1.50, and against 10 s gives 1.20.
  row("export+encrypt vs dump|gzip", exportEncrypt, dumpGzip);
  row("export+encrypt vs dump|gzip|openssl enc", exportEncrypt, dumpGzipEnc);
  row("decrypt+import vs openssl -d|gunzip|sqlite3", decryptImport, restoreRaw);
  row("encrypt vs openssl enc -aes-256-ctr", encryptOnly, opensslEnc);
  row("decrypt vs openssl enc -d -aes-256-ctr", decryptOnly, opensslDec);
  // The database size is printed beside the peaks so that a phase whose memory grows with the data
  // stands out between runs of different sizes.
  std::printf("peak resident MiB: export+encrypt %ld, encrypt %ld, decrypt %ld, decrypt+import %ld (database %.0f MiB)\n",
              exportPeak, encryptPeak, decryptPeak, importPeak, dbBytes / 1048576.0);
  return 0;
}
