// A run's cancellation: the flag the run shares with the registry (cancel_workflow sets it; the
// engine reads it before every node, the perio actions and their blocking jobs between their
// steps), the one check of it, and what a blocking job reports when it saw the flag set.
//
//   if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());
//   if (is_cancelled(cancelled)) return support::err(Cancelled{});   // in a blocking job
//
// A job's cancellation is a value of its own, not a text: only it becomes the run's Cancelled,
// and a job's failure text becomes a failed step whatever it says.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kelo::workflow {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool is_cancelled(const std::atomic<bool>& flag) { return flag.load(); }
// No flag: nothing can cancel.
inline bool is_cancelled(const CancelFlag& flag) { return flag && is_cancelled(*flag); }

// The point from which a run's outcome is that of what it has done: a run commits just before
// the step whose effect cannot be taken back (the OK that makes Exact save the chart). A cancel
// that comes first keeps the step from being made; one that comes after finds the run as if it
// had ended and neither stops it nor reports it, so the run reports the step's own outcome. The
// two race on one atomic, which either wins once.
//
//   if (!commit->commit()) return support::err(Cancelled{});   // just before the step
//   if (!handle.commit->cancel()) return std::nullopt;           // in the registry's cancel
class CommitGate {
public:
    // True when the run may make its step: no cancel came first (or it had committed already).
    bool commit() { return settle(Phase::Committed); }
    // True when the run may still be cancelled: it has not committed.
    bool cancel() { return settle(Phase::Cancelled); }
    bool committed() const { return phase_.load() == Phase::Committed; }

private:
    enum class Phase { Open, Committed, Cancelled };
    bool settle(Phase wanted) {
        Phase open = Phase::Open;
        return phase_.compare_exchange_strong(open, wanted) || open == wanted;
    }
    std::atomic<Phase> phase_{Phase::Open};
};

using CommitFlag = std::shared_ptr<CommitGate>;

// A blocking job saw the run's cancelled flag set and stopped.
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};

// What a blocking job reports instead of success: the run's cancellation, or one text (an
// operator message or what failed).
class JobError {
public:
    JobError(Cancelled) : cancelled_(true) {}  // implicit, as are the texts: the error is either
    JobError(std::string text) : text_(std::move(text)) {}
    JobError(std::string_view text) : text_(text) {}
    JobError(const char* text) : text_(text) {}

    bool is_cancelled() const { return cancelled_; }
    // The failure's text; empty for the cancellation.
    const std::string& text() const { return text_; }

    bool operator==(const JobError&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const JobError& error) {
        return error.cancelled_ ? out << "<cancelled>" : out << error.text_;
    }

private:
    bool cancelled_ = false;
    std::string text_;
};

}  // namespace kelo::workflow
