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
