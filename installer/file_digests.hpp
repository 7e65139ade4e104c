// Sizes and SHA-256 digests of files, taken on a second thread while the caller goes on with
// other work, such as writing the next files. General purpose: it reads the files it is given
// and knows nothing of payloads, copies or manifests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tilvo {

struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;  // lowercase hexadecimal
};

// A queue of files to hash with one worker thread, started by the first file added. The caller
// hashes beside the worker once it has added its last file, so the two finish together.
// Not thread-safe itself: one thread adds and finishes.
class FileDigestQueue {
  public:
    FileDigestQueue() = default;
    // Stops the worker after the file it is reading; results not taken are dropped.
    ~FileDigestQueue();
    FileDigestQueue(const FileDigestQueue&) = delete;
    FileDigestQueue& operator=(const FileDigestQueue&) = delete;

    // Queues a file that is complete and stays as it is until finish() returns.
    void add(std::filesystem::path file);
    // Each added file's size and digest in the order added, once all are hashed. Throws the
    // FileSystemError of the first file that could not be read.
    std::vector<FileDigest> finish();

  private:
    struct Job {
        std::filesystem::path file;
        FileDigest digest;
        std::exception_ptr error;
    };

    void hash_queued(bool wait_for_more);
    void stop_worker();

    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<Job> jobs_;  // a deque keeps each job where it is while more are added
    std::size_t next_ = 0;
    bool closed_ = false;
    bool worker_waiting_ = false;
    bool worker_refused_ = false;
    std::thread worker_;
};

}  // namespace tilvo
