// Looks through a running process's memory for passwords it has handed out.
//
//   memory_scan PID < passwords     (one per line)
//
// Reads every readable mapping through /proc/PID/maps and /proc/PID/mem (as root),
// prints each password found and where, and exits 1 if there was any.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: memory_scan PID < passwords\n";
        return 2;
    }
    std::string pid = argv[1];
    std::unordered_set<std::string> passwords;
    for (std::string line; std::getline(std::cin, line);)
        if (line.size() == 32) passwords.insert(line);

    std::ifstream maps("/proc/" + pid + "/maps");
    int mem = ::open(("/proc/" + pid + "/mem").c_str(), O_RDONLY);
    if (!maps || mem < 0) {
        std::perror("open /proc/PID/mem");
        return 2;
    }
    std::size_t scanned = 0, found = 0;
    std::vector<char> buffer;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        // The kernel's own pages hold nothing of the process's.
        if (permissions[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
        unsigned long start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        unsigned long end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
        buffer.resize(end - start);
        ssize_t n = ::pread(mem, buffer.data(), buffer.size(), static_cast<off_t>(start));
        if (n <= 0) continue;
        scanned += static_cast<std::size_t>(n);
        // Every run of 32 letters and digits is a candidate.
        std::size_t run = 0;
        for (ssize_t i = 0; i < n; ++i) {
            run = std::isalnum(static_cast<unsigned char>(buffer[i])) ? run + 1 : 0;
            if (run < 32) continue;
            std::string candidate(&buffer[i - 31], 32);
            if (passwords.count(candidate)) {
                ++found;
                std::printf("found %s at %#lx in %s\n", candidate.c_str(),
                            start + static_cast<unsigned long>(i - 31),
                            name.empty() ? "anonymous memory" : name.c_str());
            }
        }
    }
    std::printf("%zu of %zu passwords found in %zu bytes of memory\n", found, passwords.size(),
                scanned);
    return found == 0 ? 0 : 1;
}
