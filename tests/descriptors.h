// What a process holds open, by descriptor: what /proc names each one
// ("pipe:[inode]", "anon_inode:[pidfd]", a path) and the file itself. A
// file is known by its identity: another process that renames or unlinks
// it (ctest, its log) leaves it the same file held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

struct heldfile {
    std::string target;
    dev_t dev;
    ino_t ino;
};

inline bool operator==(const heldfile &a, const heldfile &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

inline std::ostream &operator<<(std::ostream &out, const heldfile &f)
{
    return out << f.target;
}

// A listing's own descriptor, open on /proc, is left out.
inline std::map<int, heldfile> descriptorsof(pid_t pid)
{
    std::map<int, heldfile> held;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        struct stat st;
        if (target.rfind("/proc/", 0) != 0 && stat(e.path().c_str(), &st) == 0)
            held[std::stoi(e.path().filename().string())] = {target, st.st_dev,
                                                             st.st_ino};
    }
    return held;
}
