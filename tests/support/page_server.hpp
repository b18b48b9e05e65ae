#pragma once
// A one-page HTTP server on 127.0.0.1 for the viewer panes of the gui tests and benchmarks: every
// request gets the same page; the requests are counted.
#include <atomic>
#include <string>
#include <thread>

namespace zub::test {

class PageServer {
public:
    explicit PageServer(std::string body);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    /// "http://127.0.0.1:PORT/doc".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }
    int requests() const { return requests_; }

private:
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace zub::test
