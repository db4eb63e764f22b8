// A TCP socket with a receive buffer, registered with the event loop: the base of the
// position listener and of each position reader.
#pragma once

#include <string>

class sockets {
public:
    sockets() = default;
    sockets(const std::string &address, int port) : address_(address), port_(port) {}
    virtual ~sockets();
    sockets(const sockets &) = delete;
    sockets &operator=(const sockets &) = delete;

    virtual void close();          // unregister and close; safe to repeat
    virtual void on_accept() {}    // listener: a connection is waiting
    virtual void on_data() { rbuf_.clear(); }

    int create();                  // -1 when a descriptor is already held; throws "Cannot create socket"
    void bind();                   // throws "Cannot connect to <address>:<port>"
    void listen();
    int accept();                  // the new descriptor, or -1
    int write(const std::string &text);
    int create_listener();         // create, bind, listen; 0, or -1 after logging the failure

    int fd() const { return fd_; }
    bool listening() const { return listening_; }
    const std::string &buffer() const { return rbuf_; }

protected:
    void watch(); // register the read handler for fd_
    static void read_handler(int fd, void *, void *self);
    static void accept_handler(int fd, void *, void *self);

    int fd_ = -1;
    std::string address_ = "127.0.0.1";
    int port_ = 11310;
    bool listening_ = false;
    std::string rbuf_;
};
