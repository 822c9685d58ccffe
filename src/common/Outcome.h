#pragma once

#include <string>
#include <utility>
#include <variant>

// How the core returns a failure its caller must handle: an Outcome (done, or failed with its
// reason) or a Result<T> (a value, or failed with its reason). The reason is the English line a
// diagnostic or an error report carries ("the folder cannot be created: ..."); texts the player
// sees are the callers' own and never come from here. Both are values: copied, moved, passed to any
// thread. Exceptions stay for what no caller handles (see CONTRIBUTING.md).
//
//     Outcome enterFolder(const std::string& path)
//     {
//         if (::chdir(path.c_str()) != 0)
//             return Failure{path + ": " + std::strerror(errno)};
//         return {};
//     }
//     if (const Outcome entered = enterFolder(path); !entered)
//         diagnostic("%s\n", entered.reason().c_str());
//
// Two shapes beside them, each for what these two cannot say: a read whose callers decide on the
// kind of failure (FileReadResult, InstallRecordRead) answers with its enum of kinds (and
// FileReadResult with reason() too); an object that works in steps (EntryWriter, EntryRestore,
// CInflater) answers each step with a bool and keeps the reason of the step that failed in
// problem(), as a stream keeps its state.

// A failure and its reason; converts to a failed Outcome or Result<T>.
struct Failure {
    std::string reason;
};

class [[nodiscard]] Outcome {
public:
    Outcome() = default;                                                             // done
    Outcome(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}  // NOLINT: implicit on purpose

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Why it failed; empty when it did not.
    const std::string& reason() const { return reason_; }

private:
    bool failed_ = false;
    std::string reason_;
};

template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}            // NOLINT: implicit on purpose
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT: implicit on purpose

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Why it failed; empty when it did not.
    const std::string& reason() const
    {
        static const std::string none;
        return ok() ? none : std::get<1>(state_).reason;
    }
    // Done or failed, without the value.
    Outcome outcome() const { return ok() ? Outcome() : Outcome(Failure{reason()}); }

    // A result is equal to a value when it holds that value: a failure equals none.
    friend bool operator==(const Result& result, const T& value) { return result.ok() && result.value() == value; }

private:
    std::variant<T, Failure> state_;
};
