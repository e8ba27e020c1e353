// guardedThread: a thread whose body may throw and whose creation may fail, neither ending the process.
#pragma once

#include <functional>
#include <thread>

// Starts body on a new thread named name (at most 15 characters). An exception leaving body is logged
// with the name, then onFailure runs on that thread to tear down what the body held. Returns the thread,
// or an empty one (logged) when none can be created, so that the owner can try again later.
std::thread guardedThread(const char* name, std::function<void()> body, std::function<void()> onFailure = {});
