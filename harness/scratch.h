// A private directory for a test's scratch files, made with mkdtemp and
// removed with all it holds when the holder goes: on every way out of the
// test, a failed assertion included. Its files have no names that another
// user of /tmp could guess.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

struct scratchdir {
    std::string path;  // empty if it could not be made

    scratchdir()
    {
        char tmpl[] = "/tmp/vorbel-scratch-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~scratchdir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    scratchdir(const scratchdir &) = delete;
    scratchdir &operator=(const scratchdir &) = delete;

    std::string file(const std::string &name) const
    {
        return path + "/" + name;
    }
};
