/*
 * Runs a child process with its three standard streams on pipes and collects its output until it
 * ends, the context ends or an output buffer refuses data. One thread feeds the input and two
 * drain the outputs, so a full pipe in one direction cannot stall the others. The caller polls the
 * process, then gives the readers a limited time to finish. The threads and the caller share one
 * Streams object, whose mutex guards the buffers, the refusal and the reader count.
 */
#include "core/platform/bounded_run.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pexo::win {
namespace {

// What the stream threads share with the caller; a thread still blocked when
// the caller gives up keeps it alive.
struct Streams {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<OutputBuffer> out;
  std::unique_ptr<OutputBuffer> err;
  Status refused;
  // Starts at the number of reader threads; each takes one off as its last act, and zero means
  // both outputs were read to their end.
  int open_readers = 2;
  PipeEnd out_read;
  PipeEnd err_read;
  PipeEnd in_write;
};

void ReadStream(const std::shared_ptr<Streams>& s, PipeEnd& from, OutputBuffer& into) {
  while (true) {
    // The blocking read happens without the lock, so a silent stream holds up neither the other
    // reader nor the caller.
    Result<std::string> part = from.Read(65536);
    if (!part.ok() || part->empty()) break;
    std::lock_guard<std::mutex> l(s->mu);
    Status st = into.Write(*part);
    if (!st.ok()) {
      // The first refusal is kept, whichever stream it came from.
      if (s->refused.ok()) s->refused = st;
      break;
    }
  }
  (void)from.Close();
  // The lock from the loop is already gone here, as `break` leaves its scope; taking it again
  // cannot deadlock.
  std::lock_guard<std::mutex> l(s->mu);
  --s->open_readers;
  s->cv.notify_all();
}

}  // namespace

BoundedRunResult RunBounded(ProcessStartup startup, std::string input, const Context& ctx,
                            std::unique_ptr<OutputBuffer> out, std::unique_ptr<OutputBuffer> err,
                            const BoundedRunOptions& options) {
  BoundedRunResult r;
  Result<AnonymousPipe> in_pipe = CreatePipe();
  Result<AnonymousPipe> out_pipe = CreatePipe();
  Result<AnonymousPipe> err_pipe = CreatePipe();
  for (const auto* p : {&in_pipe, &out_pipe, &err_pipe}) {
    if (!p->ok()) return {p->status(), "", ""};
  }
  startup.std_input = StdHandle::Of(in_pipe->read);
  startup.std_output = StdHandle::Of(out_pipe->write);
  startup.std_error = StdHandle::Of(err_pipe->write);
  // The parent's copies of the child's ends are closed right after this call, whether it succeeded
  // or not. A write end kept open here would stop the readers from ever seeing the end of the
  // stream.
  Result<ProcessInformation> started = CreateProcess(startup);
  // The child holds its own ends now.
  (void)in_pipe->read.Close();
  (void)out_pipe->write.Close();
  (void)err_pipe->write.Close();
  if (!started.ok()) return {started.status(), "", ""};
  const ProcessHandle& process = started->process;

  auto streams = std::make_shared<Streams>();
  streams->out = std::move(out);
  streams->err = std::move(err);
  streams->in_write = std::move(in_pipe->write);
  streams->out_read = std::move(out_pipe->read);
  streams->err_read = std::move(err_pipe->read);
  std::thread writer([streams, input = std::move(input)] {
    // A child that stops reading ends the write with a broken pipe.
    (void)streams->in_write.Write(input);
    (void)streams->in_write.Close();
  });
  std::thread out_reader([streams] { ReadStream(streams, streams->out_read, *streams->out); });
  std::thread err_reader([streams] { ReadStream(streams, streams->err_read, *streams->err); });

  while (true) {
    // Waits in slices of 20 milliseconds, so that a refusal or an ended context is noticed while
    // the child still runs.
    Result<uint32_t> waited = WaitForSingleObject(process, 20);
    if (waited.ok() && *waited == wait::kObject0) break;
    Status stop = waited.status();
    if (stop.ok()) {
      std::lock_guard<std::mutex> l(streams->mu);
      stop = streams->refused;
    }
    if (stop.ok() && !ctx.Err().ok()) stop = Annotate(options.label, ctx.Err());
    if (!stop.ok()) {
      // Recorded before the child is terminated, so the reason for stopping is reported and not
      // the exit code 1 set by the termination.
      r.failure = stop;
      (void)TerminateProcess(process, 1);
      (void)WaitForSingleObject(process, 1000);
      break;
    }
  }

  bool drained = false;
  {
    std::unique_lock<std::mutex> l(streams->mu);
    drained = streams->cv.wait_for(l, options.stream_wait, [&] { return streams->open_readers == 0; });
    // The child may end before the loop sees a refusal, so it is checked once more here.
    if (r.failure.ok() && !streams->refused.ok()) r.failure = streams->refused;
  }
  for (std::thread* t : {&out_reader, &err_reader}) {
    if (drained) {
      t->join();
    } else {
      // A process that inherited the write end can hold the stream open after the child has ended.
      // Joining could then block without limit; the detached thread keeps Streams alive through
      // its shared pointer.
      t->detach();
    }
  }
  writer.detach();  // ends when the child's input closes
  if (r.failure.ok() && !drained) r.failure = Error(options.label + " streams still open after the process ended");
  if (r.failure.ok()) {
    Result<uint32_t> code = GetExitCodeProcess(process);
    if (!code.ok()) {
      r.failure = code.status();
    } else if (*code != 0) {
      r.failure = Error(options.label + " exit code " + std::to_string(*code));
    }
  }
  // A detached reader may still be appending, so the output is taken under the lock. It is
  // returned after a failure too, as far as it was read.
  std::lock_guard<std::mutex> l(streams->mu);
  r.out = streams->out->bytes();
  r.err = streams->err->bytes();
  return r;
}

}  // namespace pexo::win
