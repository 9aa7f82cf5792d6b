// fake-cindral: the fake Cindral service as a program, for page tests, end-to-end runs and the
// local demo. Prints its base URL on the first line, then serves until SIGINT or SIGTERM.
//
//   fake-cindral [--port N] [--tls-dir DIR] [--website URL] [--demo]
//
// --tls-dir serves HTTPS with a new self-signed certificate written to DIR/cert.pem (trust it
// with SSL_CERT_FILE=DIR/cert.pem). --demo fills the account (fonts, graphics, saved projects) and
// approves each connection code by itself a few seconds after the program asks for it.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "fake_server/demo.h"
#include "fake_server/fake_cindral.h"

int main(int argc, char** argv) {
    fake::Options options;
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "fake-cindral: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = std::atoi(next().c_str());
        } else if (arg == "--tls-dir") {
            auto cert = fake::make_certificate(next());
            options.tls_cert = cert.cert;
            options.tls_key = cert.key;
        } else if (arg == "--website") {
            options.website_url = next();
        } else if (arg == "--demo") {
            demo = true;
        } else {
            std::cerr << "usage: fake-cindral [--port N] [--tls-dir DIR] [--website URL] [--demo]\n";
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Block them before the listener threads start, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        fake::Cindral server(options);
        std::optional<fake::AutoApprover> approver;
        if (demo) {
            fake::add_demo_account(server);
            approver.emplace(server, std::chrono::seconds(3));
        }
        std::cout << server.base_url() << std::endl;
        int sig = 0;
        sigwait(&signals, &sig);
        approver.reset();
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake-cindral: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
