// The screen in belle-sip's reads: belle-sip's calls of recvfrom and bctbx_recvfrom go through the
// screen, which drops what fails it from the socket before belle-sip sees it.
//
// Why there: a look at the socket before each iterate() cannot be enough. belle-sip's UDP listening point
// (udp_listeningpoint.c, on_udp_data) reads one datagram each time its main loop polls the socket, and
// a datagram that arrives between that look and the poll is read unseen; under a flood some always do.
// And iterate() is not the only runner of that loop: stopping a core (sip_config_uninit, during the
// un-REGISTER) and a synchronous stop run it twenty and more times on their own. The one place every read
// passes is the socket call itself: belle-sip's entries for recvfrom (the listening point's look at the
// sender) and bctbx_recvfrom (the UDP channel's read) in its table of imported functions are pointed
// here. Only sockets named with screenPort are screened; belle-sip's others (its DNS queries) are
// passed through untouched.
#include "sip/linphone/EnginePrivate.h"
#include "sip/linphone/Screen.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace linphonebackend;

namespace {

std::mutex s_portsLock;
std::vector<std::pair<int, const ScreenRules *>> s_ports;

// The rules of the socket fd, or none.
const ScreenRules *rulesFor(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return nullptr;
    int port = 0;
    if (local.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_port);
    else
        return nullptr;
    std::lock_guard lock(s_portsLock);
    for (const auto &[screened, rules] : s_ports)
        if (screened == port)
            return rules;
    return nullptr;
}

// recvfrom on a screened socket: datagrams at the head of its queue that fail the screen are taken off
// unread by belle-sip; the first that passes is read (or looked at) as belle-sip asked. When all that
// waited were dropped, a look (MSG_PEEK) finds an empty datagram rather than an error (belle-sip would
// take the error for a broken socket and open another), and the read that follows finds nothing.
ssize_t screenedRecvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *address,
                         socklen_t *addressLength) {
    const ScreenRules *rules = rulesFor(fd);
    if (!rules)
        return ::recvfrom(fd, buffer, length, flags, address, addressLength);
    static std::vector<char> datagram(65536);
    bool dropped = false;
    sockaddr_storage lastSender{};
    socklen_t lastSenderLength = 0;
    for (;;) {
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t size =
            ::recvfrom(fd, datagram.data(), datagram.size(), MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (size < 0) {
            if (!dropped || (errno != EAGAIN && errno != EWOULDBLOCK))
                return size;
            if (!(flags & MSG_PEEK))
                return -1; // errno says "would block"
            const bool anchored = rules->anchor.ss_family != AF_UNSPEC;
            const socklen_t anchorLength =
                rules->anchor.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            if (address && addressLength) {
                const socklen_t copied = std::min(*addressLength, anchored ? anchorLength : lastSenderLength);
                std::memcpy(address, anchored ? static_cast<const void *>(&rules->anchor) : &lastSender,
                            copied);
                *addressLength = anchored ? anchorLength : lastSenderLength;
            }
            return 0;
        }
        const char *why = size_t(size) > datagram.size()
                              ? "too large"
                              : screenDatagram(std::string_view(datagram.data(), size_t(size)), *rules);
        if (!why)
            return ::recvfrom(fd, buffer, length, flags, address, addressLength);
        qCDebug(lcSip) << "SIP datagram dropped unread:" << why;
        char byte;
        ::recvfrom(fd, &byte, 1, MSG_DONTWAIT, nullptr, nullptr);
        dropped = true;
        lastSender = sender;
        lastSenderLength = senderLength;
    }
}

ssize_t screenedBctbxRecvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *address,
                              socklen_t *addressLength) {
    return screenedRecvfrom(fd, buffer, length, flags, address, addressLength);
}

size_t relocationSymbol(ElfW(Xword) info) {
#if __ELF_NATIVE_CLASS == 64
    return ELF64_R_SYM(info);
#else
    return ELF32_R_SYM(info);
#endif
}

struct Redirect {
    const char *symbol;
    void *target;
    int done = 0;
};

struct PatchJob {
    const char *library;
    std::vector<Redirect> redirects;
    bool found = false;
    bool failed = false;
};

// Points the library's imported-function entries for each redirect's symbol at its target.
int patchLibrary(dl_phdr_info *info, size_t, void *data) {
    auto *job = static_cast<PatchJob *>(data);
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, job->library))
        return 0;
    job->found = true;
    const ElfW(Dyn) *dynamic = nullptr;
    ElfW(Addr) relroStart = 0, relroEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + segment.p_vaddr);
        else if (segment.p_type == PT_GNU_RELRO) {
            relroStart = info->dlpi_addr + segment.p_vaddr;
            relroEnd = relroStart + segment.p_memsz;
        }
    }
    if (!dynamic) {
        job->failed = true;
        return 1;
    }
    // The loader has moved these addresses to where the library lies, or left them relative to it.
    const auto at = [info](ElfW(Addr) address) {
        return address < info->dlpi_addr ? address + info->dlpi_addr : address;
    };
    const ElfW(Sym) *symbols = nullptr;
    const char *names = nullptr;
    const ElfW(Rela) *plt = nullptr, *other = nullptr;
    size_t pltSize = 0, otherSize = 0;
    long pltKind = 0;
    for (const ElfW(Dyn) *entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB:
            symbols = reinterpret_cast<const ElfW(Sym) *>(at(entry->d_un.d_ptr));
            break;
        case DT_STRTAB:
            names = reinterpret_cast<const char *>(at(entry->d_un.d_ptr));
            break;
        case DT_JMPREL:
            plt = reinterpret_cast<const ElfW(Rela) *>(at(entry->d_un.d_ptr));
            break;
        case DT_PLTRELSZ:
            pltSize = entry->d_un.d_val;
            break;
        case DT_PLTREL:
            pltKind = long(entry->d_un.d_val);
            break;
        case DT_RELA:
            other = reinterpret_cast<const ElfW(Rela) *>(at(entry->d_un.d_ptr));
            break;
        case DT_RELASZ:
            otherSize = entry->d_un.d_val;
            break;
        default:
            break;
        }
    }
    if (!symbols || !names || !plt || pltKind != DT_RELA) {
        job->failed = true;
        return 1;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto redirectTable = [&](const ElfW(Rela) * table, size_t size) {
        for (size_t i = 0; table && i < size / sizeof(ElfW(Rela)); ++i) {
            const size_t symbol = relocationSymbol(table[i].r_info);
            if (symbol == 0)
                continue;
            const char *name = names + symbols[symbol].st_name;
            for (Redirect &redirect : job->redirects) {
                if (std::strcmp(name, redirect.symbol) != 0)
                    continue;
                auto **entry = reinterpret_cast<void **>(info->dlpi_addr + table[i].r_offset);
                const auto address = reinterpret_cast<ElfW(Addr)>(entry);
                void *start = reinterpret_cast<void *>(address & ~ElfW(Addr)(page - 1));
                const bool readOnly = address >= relroStart && address < relroEnd;
                if (readOnly && ::mprotect(start, size_t(page), PROT_READ | PROT_WRITE) != 0) {
                    job->failed = true;
                    return;
                }
                __atomic_store_n(entry, redirect.target, __ATOMIC_SEQ_CST);
                if (readOnly)
                    ::mprotect(start, size_t(page), PROT_READ);
                ++redirect.done;
            }
        }
    };
    redirectTable(plt, pltSize);
    redirectTable(other, otherSize);
    return 1;
}

} // namespace

namespace linphonebackend {

bool installSocketScreen() {
    static const bool installed = [] {
        PatchJob job{"libbellesip.so",
                     {{"recvfrom", reinterpret_cast<void *>(&screenedRecvfrom)},
                      {"bctbx_recvfrom", reinterpret_cast<void *>(&screenedBctbxRecvfrom)}}};
        dl_iterate_phdr(patchLibrary, &job);
        const bool done = job.found && !job.failed &&
                          std::all_of(job.redirects.begin(), job.redirects.end(),
                                      [](const Redirect &redirect) { return redirect.done > 0; });
        if (!done)
            qCCritical(lcSip) << "the SIP engine's socket reads cannot be screened";
        return done;
    }();
    return installed;
}

void screenPort(int port, const ScreenRules *rules) {
    std::lock_guard lock(s_portsLock);
    std::erase_if(s_ports, [port](const auto &entry) { return entry.first == port; });
    if (rules && port > 0)
        s_ports.emplace_back(port, rules);
}

void unscreenPort(int port, const ScreenRules *rules) {
    std::lock_guard lock(s_portsLock);
    std::erase_if(s_ports, [&](const auto &entry) { return entry.first == port && entry.second == rules; });
}

} // namespace linphonebackend
