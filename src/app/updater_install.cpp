// The install: the sync gate, the streamed download with progress events, the signature check,
// the replacement of the program file and the restart in place.
#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/app.h"
#include "app/updater.h"
#include "app/updater_http.h"
#include "platform/replace_file.h"
#include "store/logging.h"
#include "sync/gate.h"

namespace updater {

namespace {

void log_line(logging::Level level, std::string_view text) {
    logging::log_target(level, logging::target_of("updater"), text);
}

std::string install_failure(std::string_view reason) {
    return fmt::format("The update could not be installed: {}", reason);
}

// Tries the gate every pause until the deadline.
std::optional<sync_engine::SyncGate> wait_for_gate(const Environment& env) {
    const auto deadline = env.now() + env.limits.gate_wait;
    for (;;) {
        if (auto gate = sync_engine::SyncGate::try_take()) return gate;
        if (env.now() >= deadline) return std::nullopt;
        env.sleep(env.limits.gate_pause);
    }
}

// Downloads the package into `file`, announcing each piece. The failure text is the reason only.
util::Status<std::string> download(const Update& update, const Environment& env, platform::ReplacementFile& file) {
    ProgressPayload progress;
    http::Get get;
    get.url = update.url;
    get.accept = "application/octet-stream";
    get.total = env.limits.download_timeout;
    get.connect = env.limits.connect_timeout;
    get.low_speed_bytes = env.limits.low_speed_bytes;
    get.low_speed_time = env.limits.low_speed_time;
    get.on_head = [&](const http::Head& head) -> util::Status<std::string> {
        if (head.status < 200 || head.status >= 300)
            return util::err(fmt::format("`Download request failed with status: {}`", http::status_text(head.status)));
        if (head.content_length && *head.content_length > env.limits.max_package)
            return util::err(std::string("The update package is larger than the supported size."));
        progress.total = head.content_length;
        return {};
    };
    get.on_piece = [&](std::string_view piece) -> util::Status<std::string> {
        progress.downloaded += piece.size();
        if (progress.downloaded > env.limits.max_package)
            return util::err(std::string("The update package is larger than the supported size."));
        app::emit("update-progress", progress.to_json());
        return file.write(piece);
    };
    auto head = http::get(get);
    if (!head) return util::err(head.error());
    return {};
}

// The ELF machine this program runs as; EM_NONE where it is not listed, and then only class,
// byte order and type are compared.
constexpr unsigned OUR_MACHINE =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__i386__)
    EM_386;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#elif defined(__powerpc64__)
    EM_PPC64;
#elif defined(__s390x__)
    EM_S390;
#else
    EM_NONE;
#endif

}  // namespace

std::string release_comment(std::string_view version, std::string_view platform) {
    return fmt::format("cindral-desktop {} {}", version, platform);
}

bool is_program_for_this_machine(int fd) {
    // e_ident, e_type and e_machine sit at the same offsets in 32- and 64-bit headers.
    unsigned char head[20];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(head, ELFMAG, SELFMAG) != 0) return false;
    if (head[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return false;
    const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (head[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB) || head[EI_VERSION] != EV_CURRENT) return false;
    // Same byte order as ours, so the halves read as they are.
    std::uint16_t type, machine;
    std::memcpy(&type, head + 16, 2);
    std::memcpy(&machine, head + 18, 2);
    if (type != ET_EXEC && type != ET_DYN) return false;
    return OUR_MACHINE == EM_NONE || machine == OUR_MACHINE;
}

std::optional<std::string> install_inner(const Update& update) {
    const Environment& env = environment();
    auto gate = wait_for_gate(env);
    if (!gate) return std::string(SYNC_STILL_RUNNING);
    log_line(logging::Level::Info, fmt::format("Installing update {}.", update.version));

    auto key = parse_public_key(env.public_key);
    if (!key) return install_failure(key.error());
    // The temporary file sits beside the program, so the final rename cannot cross file systems;
    // it is removed on every failure when `file` goes out of scope.
    auto file = platform::ReplacementFile::create(env.program_file());
    if (!file) return install_failure(file.error());
    if (auto done = download(update, env, *file); !done) return install_failure(done.error());
    log_line(logging::Level::Info, "Update downloaded; installing.");
    auto signed_for = verify_file(file->fd(), file->size(), update.signature, *key);
    if (!signed_for) return install_failure(signed_for.error());
    // The manifest's version and platform are not signed; the trusted comment is, so an old or
    // foreign release cannot be passed off as this one.
    if (*signed_for != release_comment(update.version, platform_key(env.arch))) return std::string(OTHER_VERSION);
    if (!is_program_for_this_machine(file->fd())) return std::string(NOT_A_PROGRAM);
    if (auto replaced = file->commit(); !replaced) return install_failure(replaced.error());
    log_line(logging::Level::Info, "Update installed; restarting.");

    // The gate stays taken through the exec, so no sync starts that the restart would cut off.
    // A copy of the step: it runs to its end even if the environment is replaced meanwhile.
    const auto restart = env.restart;
    auto failed = restart();
    if (!failed) {
        gate->keep();
        return std::nullopt;
    }
    return fmt::format("The update was installed, but Cindral could not restart: {}. Quit and open it again.",
                       *failed);
}

util::Status<std::string> install() {
    Update update;
    {
        std::lock_guard lock(STATE.lock);
        State& s = STATE.state;
        if (!s.enabled) return util::err(std::string(NOT_ENABLED));
        if (s.installing) return util::err(std::string(ALREADY_INSTALLING));
        if (!s.update) return util::err(std::string(NOTHING_TO_INSTALL));
        update = *s.update;
        s.installing = true;
        s.error.reset();
    }
    announce();

    std::optional<std::string> failure;
    try {
        failure = install_inner(update);
    } catch (const std::exception& e) {
        failure = install_failure(e.what());
    }
    if (!failure) return {};  // restarted (only a test's stand-in comes back)

    {
        std::lock_guard lock(STATE.lock);
        STATE.state.installing = false;
        log_line(logging::Level::Error, fmt::format("Update install failed: {}", *failure));
        STATE.state.error = *failure;
    }
    announce();
    return util::err(std::move(*failure));
}

}  // namespace updater
