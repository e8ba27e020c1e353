// App: the process-wide state and handlers of the application.
#pragma once

#include <atomic>
#include <memory>

class ICommRequest;

class App
{
public:
    // Set to end the main loop. Lower layers may set it (header only, no link edge to the application).
    static inline std::atomic<bool> quitRequested{false};

    // The terminate handler for an exception nobody caught: writes "Unhandled exception", runs the
    // clean-up and ends the process with exit code 29.
    [[noreturn]] static void terminateHandler();

    // The IPC server's request handler: a non-empty body goes to the command dispatcher and its JSON
    // reply goes back as the one reply; an empty body gets none. Defined with the command dispatcher.
    static void onIpcRequest(const std::shared_ptr<ICommRequest>& request);

    // Releases what the process holds outside itself before it ends.
    static void cleanup();
};
