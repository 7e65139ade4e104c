#include "errors.hpp"

#include <filesystem>

namespace tilvo {

std::string error_kind(const std::exception& error) {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return std::string(ours->kind());
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileSystemError";
    return "Error";
}

std::string describe_error(const std::exception& error) {
    return error_kind(error) + ": " + error.what();
}

std::string user_message(const std::exception& error) {
    if (dynamic_cast<const CatalogError*>(&error) || dynamic_cast<const PayloadError*>(&error) ||
        dynamic_cast<const RuntimeInstallError*>(&error))
        return describe_error(error);
    if (dynamic_cast<const Error*>(&error) ||
        dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return error.what();
    return "Error: " + std::string(error.what());
}

}  // namespace tilvo
