// A stand-in plugin engine for the tests: it runs its arguments as steps, in order.
//   out:TEXT / err:TEXT   write TEXT (escapes \n \r \\ \xNN) to standard output / error
//   bigout:N / bigerr:N   write N bytes "a" to standard output / error
//   lines:N:SIZE          write N lines of SIZE bytes "x" each (line feed included in SIZE)
//   echo                  copy standard input to standard output, line by line, until its end
//   lens                  for each line read, write "len=<bytes>"; until the end of input
//   env                   write every environment variable as a line, then "cwd=<folder>"
//   grandchild            start a child that sleeps forever; write "grandchild=<pid>"
//   wait                  read standard input to its end
//   sleep                 sleep forever (whatever happens to standard input)
//   exit:N                exit with N
// With no exit step it exits with 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) std::_Exit(99);
        done += static_cast<std::size_t>(n);
    }
}

std::string unescape(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < in.size() + 1) {
            out += static_cast<char>(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// Reads standard input line by line; calls `each` with every line (no line feed).
template <class F>
void each_line(F each) {
    std::string pending;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto lf = pending.find('\n', start);
            if (lf == std::string::npos) break;
            each(pending.substr(start, lf - start));
            start = lf + 1;
        }
        pending.erase(0, start);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        auto value = [&](std::size_t prefix) { return step.substr(prefix); };
        if (step.rfind("out:", 0) == 0) {
            write_all(1, unescape(value(4)));
        } else if (step.rfind("err:", 0) == 0) {
            write_all(2, unescape(value(4)));
        } else if (step.rfind("bigout:", 0) == 0) {
            write_all(1, std::string(std::stoul(value(7)), 'a'));
        } else if (step.rfind("bigerr:", 0) == 0) {
            write_all(2, std::string(std::stoul(value(7)), 'a'));
        } else if (step.rfind("lines:", 0) == 0) {
            auto rest = value(6);
            auto colon = rest.find(':');
            unsigned long count = std::stoul(rest.substr(0, colon));
            unsigned long size = std::stoul(rest.substr(colon + 1));
            std::string line(size - 1, 'x');
            line += '\n';
            std::string block;
            for (unsigned long n = 0; n < count; ++n) {
                block += line;
                if (block.size() >= 65536) {
                    write_all(1, block);
                    block.clear();
                }
            }
            write_all(1, block);
        } else if (step == "echo") {
            each_line([](const std::string& line) { write_all(1, line + "\n"); });
        } else if (step == "lens") {
            each_line([](const std::string& line) { write_all(1, "len=" + std::to_string(line.size()) + "\n"); });
        } else if (step == "env") {
            for (char** e = environ; *e != nullptr; ++e) write_all(1, std::string(*e) + "\n");
            char cwd[4096];
            write_all(1, std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n");
        } else if (step == "grandchild") {
            pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) ::pause();
            }
            write_all(1, "grandchild=" + std::to_string(pid) + "\n");
        } else if (step == "wait") {
            char buf[4096];
            while (::read(0, buf, sizeof buf) > 0) {
            }
        } else if (step == "sleep") {
            for (;;) ::pause();
        } else if (step.rfind("exit:", 0) == 0) {
            return std::atoi(value(5).c_str());
        }
    }
    return 0;
}
