#include "file_digests.hpp"

#include <system_error>

#include "digest.hpp"

namespace tilvo {

namespace {

FileDigest digest_of(const std::filesystem::path& file) {
    Digest digest(DigestAlgorithm::sha256);
    std::uint64_t size = 0;
    digest.update_file(file, &size);
    return FileDigest{size, digest.finish_hex()};
}

}  // namespace

FileDigestQueue::~FileDigestQueue() {
    stop_worker();
}

void FileDigestQueue::add(std::filesystem::path file) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(Job{std::move(file), {}, nullptr});
    // A machine with one processor gains nothing from a second thread, and a thread the system
    // refuses costs only the speed: finish() then hashes everything itself.
    if (!worker_.joinable() && !worker_refused_ && std::thread::hardware_concurrency() > 1) {
        try {
            worker_ = std::thread([this] { hash_queued(true); });
        } catch (const std::system_error&) {
            worker_refused_ = true;
        }
    }
    const bool wake = worker_waiting_;
    lock.unlock();
    if (wake) more_.notify_one();
}

// Takes the queued jobs one by one until none is left; the worker then waits for more until
// the queue is closed.
void FileDigestQueue::hash_queued(bool wait_for_more) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (next_ < jobs_.size()) {
            Job& job = jobs_[next_++];
            lock.unlock();
            try {
                job.digest = digest_of(job.file);
            } catch (...) {
                job.error = std::current_exception();
            }
            lock.lock();
            continue;
        }
        if (!wait_for_more || closed_) return;
        worker_waiting_ = true;
        more_.wait(lock);
        worker_waiting_ = false;
    }
}

void FileDigestQueue::stop_worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        next_ = jobs_.size();
    }
    more_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::vector<FileDigest> FileDigestQueue::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    more_.notify_all();
    hash_queued(false);
    if (worker_.joinable()) worker_.join();
    std::vector<FileDigest> digests;
    digests.reserve(jobs_.size());
    for (Job& job : jobs_) {
        if (job.error) std::rethrow_exception(job.error);
        digests.push_back(std::move(job.digest));
    }
    jobs_.clear();
    next_ = 0;
    closed_ = false;
    return digests;
}

}  // namespace tilvo
