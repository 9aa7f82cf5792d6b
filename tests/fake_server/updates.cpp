// The fake service's update endpoint and package downloads. Routes run under the service's lock.
#include <nlohmann/json.hpp>

#include "fake_server/impl.h"

namespace fake {

// Serves an optional update manifest and named packages on the API host without a credential. The
// setters below fill that state under the lock: a test adds a package, receives its download URL
// and can name it in the manifest. Until a manifest is set, the update route answers 204 whatever
// the path segments say.
void Cindral::Impl::add_update_routes() {
    auto route = [this](std::string pattern, Handler fn) {
        routes.push_back(Route{Host::Api, "GET", std::regex(std::move(pattern)), Route::Auth::None, std::move(fn)});
    };
    route("/api/desktop/updates/([^/]+)/([^/]+)/([^/]+)", [](Impl& s, Call&) {
        if (!s.update_manifest) return Answer{204, "", "", {}};
        return Answer{200, *s.update_manifest, "application/json", {}};
    });
    route("/downloads/([^/]+)", [](Impl& s, Call& c) {
        auto it = s.packages.find(c.match[1].str());
        if (it == s.packages.end()) return Answer{404, "Not found", "text/plain", {}};
        Answer a{200, it->second, "application/octet-stream", {}};
        a.chunked = s.packages_chunked;
        return a;
    });
}

void Cindral::set_update_manifest(std::optional<std::string> manifest_json) {
    std::lock_guard lock(impl_->mu);
    impl_->update_manifest = std::move(manifest_json);
}

std::string Cindral::add_package(std::string name, std::string bytes) {
    std::lock_guard lock(impl_->mu);
    // Adding the same name again replaces the bytes. The name must be a single path segment,
    // because the download route matches no slash.
    impl_->packages[name] = std::move(bytes);
    return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->api_port) + "/downloads/" + name;
}

void Cindral::set_packages_chunked(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->packages_chunked = on;
}

}  // namespace fake
