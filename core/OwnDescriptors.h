// The file descriptors this process holds, read from /proc/self/fd: the libraries that own our sockets
// (cpp-httplib, liblinphone) do not hand them out. Header only, so the SIP engine plugin can use it too.
#pragma once

#include <cstdlib>
#include <dirent.h>

// Calls fn(fd) for every open descriptor of this process until fn returns true.
template <typename Fn> void ForEachOwnDescriptor(Fn fn) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir) && fn(fd))
            break;
    }
    closedir(dir);
}
