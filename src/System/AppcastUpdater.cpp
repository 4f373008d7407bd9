#include "System/AppcastUpdater.hpp"

#include "Core/MainQueue.hpp"
#include "Core/Task.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string_view>

namespace quillmere {

namespace {

std::string decodeEntities(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, std::string(from).size(), to);
        }
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string element(const std::string& xml, const std::string& name) {
    const std::regex pattern("<" + name + R"((?:\s[^>]*)?>([\s\S]*?)</)" + name + ">");
    std::smatch match;
    if (!std::regex_search(xml, match, pattern)) return {};
    auto text = match[1].str();
    if (text.starts_with("<![CDATA[") && text.ends_with("]]>")) return text.substr(9, text.size() - 12);
    return decodeEntities(trimmed(text));
}

std::string attribute(const std::string& tag, const std::string& name) {
    const std::regex pattern("\\s" + name + R"re(\s*=\s*("([^"]*)"|'([^']*)'))re");
    std::smatch match;
    if (!std::regex_search(tag, match, pattern)) return {};
    return decodeEntities(match[2].matched ? match[2].str() : match[3].str());
}

}  // namespace

std::vector<AppcastItem> parseAppcast(const std::string& xml) {
    std::vector<AppcastItem> items;
    const std::regex itemPattern(R"(<item(?:\s[^>]*)?>([\s\S]*?)</item>)");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), itemPattern); it != std::sregex_iterator(); ++it) {
        const auto body = (*it)[1].str();
        AppcastItem item;
        item.title = element(body, "title");
        item.releaseNotesLink = element(body, "link");
        std::smatch enclosure;
        std::string enclosureTag;
        if (std::regex_search(body, enclosure, std::regex(R"(<enclosure\b[^>]*>)"))) enclosureTag = enclosure[0].str();
        item.version = element(body, "sparkle:version");
        if (item.version.empty()) item.version = attribute(enclosureTag, "sparkle:version");
        item.displayVersion = element(body, "sparkle:shortVersionString");
        if (item.displayVersion.empty()) item.displayVersion = attribute(enclosureTag, "sparkle:shortVersionString");
        if (item.displayVersion.empty()) item.displayVersion = item.version;
        item.downloadUrl = attribute(enclosureTag, "url");
        if (item.version.empty()) continue;
        items.push_back(std::move(item));
    }
    return items;
}

bool isAllowedFeedUrl(const std::string& url) {
    auto lowered = url;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered.starts_with("https://")) return lowered.size() > 8;
    if (!lowered.starts_with("http://")) return false;
    // Plain HTTP only to this machine (a local mirror or a test server). The host is compared
    // whole: "localhost.example.com" or "localhost@example.com" is somebody else.
    const auto rest = std::string_view(lowered).substr(7);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

int compareVersions(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& text) {
        std::vector<long long> out;
        std::stringstream stream(text);
        std::string piece;
        while (std::getline(stream, piece, '.')) {
            long long value = 0;
            for (const char c : piece) {
                if (!std::isdigit(static_cast<unsigned char>(c))) break;
                value = value * 10 + (c - '0');
            }
            out.push_back(value);
        }
        return out;
    };
    const auto left = parts(a), right = parts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const auto l = i < left.size() ? left[i] : 0, r = i < right.size() ? right[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

// Owned by the updater alone: work it starts holds this weakly, so an answer that arrives after
// the updater was destroyed finds it gone and drops the answer.
struct AppcastUpdater::State {
    explicit State(AppcastUpdater& owner) : owner(owner) {}
    AppcastUpdater& owner;
    Task<void> check;
};

AppcastUpdater::AppcastUpdater(PreferenceStore& defaults, std::string currentVersion, UpdateUserDriver* driver,
                               UpdateInterface* interface)
    : state_(std::make_shared<State>(*this)), defaults_(defaults), currentVersion_(std::move(currentVersion)),
      driver_(driver), interface_(interface) {}

AppcastUpdater::~AppcastUpdater() {
    timer_.cancel();
    // Nobody is left to hear the answer: stop a request in flight rather than sit out its timeout.
    if (state_->check.valid()) state_->check.cancel();
    waitForCheck();
}

void AppcastUpdater::start() {
    if (started_) return;
    started_ = true;
    setCanCheck(true);
    scheduleAutomaticChecks();
}

SignalConnection AppcastUpdater::observeCanCheckForUpdates(std::function<void(bool)> observer) {
    observer(canCheck_);
    return canCheckChanged_.connect(std::move(observer));
}

void AppcastUpdater::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    canCheckChanged_.emit(value);
}

bool AppcastUpdater::automaticallyChecksForUpdates() const { return defaults_.boolForKey(kAutomaticChecksKey); }

void AppcastUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    defaults_.setBool(kAutomaticChecksKey, enabled);
    scheduleAutomaticChecks();
}

void AppcastUpdater::scheduleAutomaticChecks() {
    timer_.cancel();
    if (!started_ || !automaticallyChecksForUpdates()) return;
    timer_ = MainQueue::shared().scheduleRepeating(kCheckInterval, [this] {
        if (canCheck_) runCheck(false);
    });
}

void AppcastUpdater::checkForUpdates() {
    if (!started_ || !canCheck_) return;
    runCheck(true);
}

void AppcastUpdater::waitForCheck() {
    if (state_->check.valid()) {
        try {
            state_->check.get();
        } catch (...) {}
    }
}

void AppcastUpdater::runCheck(bool userInitiated) {
    const auto feed = defaults_.stringForKey(kFeedUrlKey).value_or("");
    setCanCheck(false);
    std::weak_ptr<State> alive = state_;
    state_->check =
        Task<void>::run([alive, feed, currentVersion = currentVersion_, userInitiated](std::stop_token stop) {
            std::optional<AppcastItem> newest;
            std::string failure;
            if (feed.empty()) {
                failure = "No update feed is configured.";
            } else if (!isAllowedFeedUrl(feed)) {
                failure = "The update feed must be an https address.";
            } else {
                try {
                    http::HttpRequest request;
                    request.url = feed;
                    request.timeoutSeconds = 30;
                    const auto response = http::HttpClient().send(request, stop);
                    if (response.statusCode != 200) {
                        failure = "The update feed answered with status " + std::to_string(response.statusCode) + ".";
                    } else {
                        for (auto& item : parseAppcast(response.body)) {
                            if (compareVersions(item.version, currentVersion) > 0 &&
                                (!newest || compareVersions(item.version, newest->version) > 0)) {
                                newest = std::move(item);
                            }
                        }
                    }
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }
            MainQueue::shared().post([alive, newest, failure, userInitiated] {
                const auto state = alive.lock();
                if (!state) return;
                auto& self = state->owner;
                if (self.driver_ && (newest || userInitiated)) self.driver_->willHandleShowingUpdate(userInitiated);
                if (self.interface_) {
                    if (!failure.empty()) {
                        Log::system().info("Update check failed: " + failure);
                        self.interface_->showCheckFailed(failure, userInitiated);
                    } else if (newest) {
                        self.interface_->showUpdateFound(*newest, userInitiated);
                    } else {
                        self.interface_->showUpToDate(userInitiated);
                    }
                }
                if (self.driver_) self.driver_->willFinishUpdateSession();
                self.setCanCheck(true);
            });
        });
}

}  // namespace quillmere
