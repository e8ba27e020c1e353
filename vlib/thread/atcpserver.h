// ATcpServer: an IPv4 TCP listener whose accept thread hands every new connection to newConnection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class ATcpServer
{
public:
    ATcpServer() = default;
    virtual ~ATcpServer();
    ATcpServer(const ATcpServer&) = delete;
    ATcpServer& operator=(const ATcpServer&) = delete;

    // Closes the listening socket, if any.
    virtual void closeSocket();
    // Ends the accept thread, waits for it and closes the socket; the server may listen again.
    virtual void stop();
    // Listens on the address (network byte order, used unchanged) and port and starts the thread
    // "tcpserver". False, with no descriptor left open, on any failure or while a thread exists.
    virtual bool listen(uint32_t address, int port);
    virtual bool listen(int port) { return listen(0, port); }
    // Takes ownership of an accepted descriptor; the base version logs and closes it.
    virtual void newConnection(int fd);
    // The accept loop; waits with poll, so any descriptor number works. After a failed accept
    // (out of descriptors) it pauses, 50 ms doubling up to 1 s, instead of retrying at once.
    virtual void run();

    // The port listened on (the chosen one when listening on port 0); 0 when not listening.
    int localPort() const;

protected:
    int socket_ = -1;

private:
    std::unique_ptr<std::thread> thread_;
    std::atomic<bool> stopRequested_{false};
    int wake_ = -1; // eventfd that ends the accept thread's wait at once
};
