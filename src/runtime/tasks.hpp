// Tasks that need a thread of their own (they wait on a socket, a queue or a
// child process for longer than a worker may be held), each owned by the
// group that started it. Nothing the program starts is left running unowned:
// a group waits for every task it started before it is gone, and its owner
// stops the tasks first (their queues closed, their flags set).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace talvenora::runtime {

class TaskGroup {
public:
    TaskGroup();
    // Closes the group and waits for its tasks (see close()).
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `task` on a thread of its own; false, and nothing runs, once the
    // group is closed. An exception that escapes is written to standard
    // error and ends only that task. Threads of finished tasks are joined
    // as later ones start.
    bool start(std::string name, std::function<void()> task);

    // Takes over a thread started elsewhere (one its starter stopped waiting
    // for): close() joins it. Once the group is closed the thread is joined
    // at the process's end instead.
    void adopt(std::thread thread);
    // The same for a thread no group owns: the process joins it at its end.
    static void join_at_exit(std::thread thread);

    // Refuses further tasks and waits for every running one. Called from
    // one of the group's own tasks, it waits for the others; that task's
    // thread is joined by the process as it ends.
    void close();

    // The tasks started and not yet finished.
    std::size_t running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace talvenora::runtime
