// The poll thread of one line and the writes it does between reads.
#include "line_runner.h"

#include <fmt/format.h>

#include <cstdio>

#include "commands.h"
#include "gate_text.h"

namespace tclink::tool::serve {
namespace {

// Writes wait for the poll thread; a flood of them is turned away rather
// than holding every server thread.
constexpr size_t kWritesWaitingMax = 8;

}  // namespace

// gates_ is declared before startGates_, so it is moved in first and startGates_ then copies the
// filled list; swapping the two declarations would copy an empty vector.
LineRunner::LineRunner(Gateway &gateway, size_t line, Driver &driver, uint32_t stateSize,
                       LineSettings settings, std::vector<PolledGate> gates, PollPlan plan)
    : gateway_(gateway),
      line_(line),
      instance_(driver, stateSize),
      settings_(std::move(settings)),
      gates_(std::move(gates)),
      startGates_(gates_),
      plan_(plan) {}

// Joins rather than detaching, because the poll thread calls back into this object through `this`.
LineRunner::~LineRunner() { Join(); }

// If OpenPort throws, SetPortOpen is never reached and the line keeps showing a closed port.
void LineRunner::Open() {
    OpenPort(instance_, settings_);
    gateway_.SetPortOpen(line_, true);
}

void LineRunner::Start() {
    thread_ = std::thread([this] { RunPoll(instance_, gates_, plan_, *this); });
}

void LineRunner::Join() {
    if (thread_.joinable()) thread_.join();
}

// Each read is recorded first and queued writes run afterwards, so writes land between two reads
// on the poll thread.
void LineRunner::Read(const std::vector<PolledGate> &, size_t index, const Sample &sample) {
    gateway_.Record(line_, index, sample, sample.took);
    DrainWrites();
}

void LineRunner::CycleDone(const std::vector<PolledGate> &, unsigned) { DrainWrites(); }

// The poll closes a lost port and opens it again by itself; the gateway
// shows the port's state and says what happened.
void LineRunner::Port(const std::vector<PolledGate> &, const PortNotice &notice) {
    // Any notice other than kBack marks the port closed.
    gateway_.SetPortOpen(line_, notice.kind == PortNotice::kBack);
    if (notice.kind == PortNotice::kLost) {
        std::fprintf(stderr, "tclink serve: port %s lost (%s); opening it again\n",
                     notice.port.c_str(), notice.reason.c_str());
    } else if (notice.kind == PortNotice::kBack) {
        std::fprintf(stderr, "tclink serve: port %s is back\n", notice.port.c_str());
    }
}

void LineRunner::End(const std::vector<PolledGate> &) {
    DrainWrites();
    instance_.End();
    gateway_.SetPortOpen(line_, false);
    // ended_ is set under the lock, so no Write can queue after this point. Jobs still queued here
    // finish with done false and a sentence, and their waiters are woken.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    for (auto &job : jobs_) {
        job->finished = true;
        job->result.sentence = "the gateway is stopping; nothing was written";
    }
    jobs_.clear();
    jobDone_.notify_all();
}

void LineRunner::DrainWrites() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.empty()) return;
            job = jobs_.front();
            jobs_.pop_front();
            // started tells a Write that timed out that the driver already has the job, so it must
            // wait instead of taking it back from the queue.
            job->started = true;
        }
        const Gate &gate = gates_[job->index].gate;
        WriteResult result;
        // The driver is called without the lock, so other threads can queue or abandon writes
        // meanwhile.
        result.answer = instance_.Write(gate, job->value);
        result.done = true;
        const bool ok = result.answer.status == TCLINK_STATUS_DONE;
        if (!ok) result.sentence = ExchangeSentence("cannot write", gate, settings_, result.answer);
        gateway_.RecordWrite(line_, ok);
        std::fprintf(stderr, "tclink serve: write %s=%s on %s from %s: %s\n", gate.text.c_str(),
                     FormatValue(gate, job->value).c_str(), settings_.port.c_str(),
                     job->origin.c_str(), ok ? "done" : result.sentence.c_str());
        // The result is stored before finished is set, both under the lock, so a waiter never sees
        // a finished job with a partial result.
        std::lock_guard<std::mutex> lock(mutex_);
        job->result = std::move(result);
        job->finished = true;
        jobDone_.notify_all();
    }
}

WriteResult LineRunner::Write(size_t index, uint16_t value, const std::string &origin,
                              std::chrono::milliseconds wait) {
    // Shared ownership keeps the job alive for both the poll thread and this waiter, whichever
    // lets go last.
    auto job = std::make_shared<Job>();
    job->index = index;
    job->value = value;
    job->origin = origin;
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) {
        WriteResult result;
        result.sentence = "the line is no longer polled; nothing was written";
        return result;
    }
    // Up to 8 jobs can be queued; a ninth caller is answered at once with nothing written.
    if (jobs_.size() >= kWritesWaitingMax) {
        WriteResult result;
        result.sentence = fmt::format(
            "{} writes are already waiting for line {}; nothing was written, try again later",
            jobs_.size(), settings_.port);
        return result;
    }
    jobs_.push_back(job);
    // On time-out, a job the poll thread has not taken is removed from the queue and reported as
    // not written.
    if (!jobDone_.wait_for(lock, wait, [&] { return job->finished; })) {
        if (!job->started) {
            for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
                if (*it == job) {
                    jobs_.erase(it);
                    break;
                }
            }
            WriteResult result;
            result.sentence = "the line was busy for too long; nothing was written";
            return result;
        }
        // Started: the driver's own time-out bounds it.
        jobDone_.wait(lock, [&] { return job->finished; });
    }
    return job->result;
}

}  // namespace tclink::tool::serve
