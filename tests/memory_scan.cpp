// Looks through a running process's memory for passwords it has handed out.
//
//   memory_scan PID < passwords     (one per line)
//
// Reads every readable mapping through /proc/PID/maps and /proc/PID/mem (as root),
// prints each password found and where, and exits 1 if there was any. Pieces count:
// the allocator writes its pointers over the start of a freed block, so what is left of
// a password there is its end. Any run of 16 or more of a password's characters is
// reported (a random match of 16 is one in 62^16).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    constexpr std::size_t pieceLength = 16;
    std::size_t passwords = 0;
    std::unordered_set<std::string> pieces; // every 16 characters of every password
    for (std::string line; std::getline(std::cin, line);) {
        if (line.size() != 32) continue;
        ++passwords;
        for (std::size_t at = 0; at + pieceLength <= line.size(); ++at)
            pieces.insert(line.substr(at, pieceLength));
    }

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
        // Reservations of that size (a sanitizer's shadow memory) hold no heap of ours.
        if (end - start > (1ul << 32)) continue;
        // In pieces, each with the 31 bytes before it, so that a password across two
        // pieces is still seen.
        constexpr unsigned long piece = 1 << 20;
        std::string carry;
        for (unsigned long at = start; at < end; at += piece) {
            buffer.resize(std::min(piece, end - at));
            ssize_t n = ::pread(mem, buffer.data(), buffer.size(), static_cast<off_t>(at));
            if (n <= 0) break;
            scanned += static_cast<std::size_t>(n);
            std::string window = carry + std::string(buffer.data(), static_cast<std::size_t>(n));
            std::size_t run = 0;
            for (std::size_t i = 0; i < window.size(); ++i) {
                run = std::isalnum(static_cast<unsigned char>(window[i])) ? run + 1 : 0;
                if (run < pieceLength) continue;
                std::string candidate = window.substr(i + 1 - pieceLength, pieceLength);
                if (!pieces.count(candidate)) continue;
                // One report for a whole run of matching pieces.
                std::size_t from = i + 1 - pieceLength;
                while (i + 1 < window.size() &&
                       std::isalnum(static_cast<unsigned char>(window[i + 1])) &&
                       pieces.count(window.substr(i + 2 - pieceLength, pieceLength)))
                    ++i;
                run = 0;
                ++found;
                std::printf("found %s at %#lx in %s\n", window.substr(from, i + 1 - from).c_str(),
                            at - carry.size() + from,
                            name.empty() ? "anonymous memory" : name.c_str());
            }
            carry = window.substr(window.size() - std::min<std::size_t>(window.size(), 31));
        }
    }
    std::printf("%zu pieces of %zu passwords found in %zu bytes of memory\n", found, passwords,
                scanned);
    return found == 0 ? 0 : 1;
}
