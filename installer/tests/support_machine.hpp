// Test support: a sandboxed machine for front-end tests (a home with Harmony, Maya and one
// Harmony installation's shortcut file, the manifest inside it, no host programs on PATH), and
// a snapshot source that can hold a run in its second pair or fail one product's staging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "detection.hpp"
#include "source.hpp"
#include "support_fixtures.hpp"

namespace tilvo::test_support {

// Sets up the machine on construction and puts the environment back on destruction.
class SandboxMachine {
  public:
    SandboxMachine();
    // The install manifest's path.
    std::filesystem::path manifest_file() const;
    // The product keys the manifest records, in its order.
    std::vector<std::string> recorded() const;

    DetectionRecord det;  // Harmony and Maya found; Python 3.9 not
    std::filesystem::path harmony, maya, shortcuts;

  private:
    TempDir root_{"tilvo-machine"};
    ScopedEnv manifest_env_;
    ScopedEnv path_env_;
};

// The snapshot source over `dist`, with two faults on request: `stage` of the pair numbered
// `hold_at_stage` (1 for the first; 0 for none) waits until `release()`, and staging a product
// `fail_key` throws PayloadError.
class ScriptedSource final : public PayloadSource {
  public:
    explicit ScriptedSource(std::filesystem::path dist, int hold_at_stage = 0,
                            std::string fail_key = {});
    ScriptedSource(std::filesystem::path dist, const ProductTable& table);
    ~ScriptedSource() override;

    // Lets a held stage go on, and every later one.
    void release();
    // True once a stage is being held.
    bool holding() const { return holding_; }

    std::string_view kind() const override { return inner_.kind(); }
    std::vector<std::string> keys() const override { return inner_.keys(); }
    std::string name(std::string_view key) const override { return inner_.name(key); }
    std::string version(std::string_view key) const override { return inner_.version(key); }
    bool supports(std::string_view key, std::string_view host) const override {
        return inner_.supports(key, host);
    }
    bool needs_admin(std::string_view key) const override { return inner_.needs_admin(key); }
    bool available(std::string_view key, std::string_view host) const override {
        return inner_.available(key, host);
    }
    std::filesystem::path stage(std::string_view key, std::string_view host) override;
    PayloadSpec spec(std::string_view key, std::string_view host) override {
        return inner_.spec(key, host);
    }
    void cleanup() override { inner_.cleanup(); }

  private:
    BundledSource inner_;
    int hold_at_stage_ = 0;
    std::string fail_key_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool released_ = false;
    std::atomic<bool> holding_{false};
    std::atomic<int> stages_{0};
};

}  // namespace tilvo::test_support
