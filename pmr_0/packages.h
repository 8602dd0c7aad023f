#pragma once

// The registry of loaded packages and the finder of package data folders.
//
// A package publishes its version by registering it once at start (the application does so
// for "pmr_app_tintara" before anything asks). Package data (looks, fonts, the notice) are real
// files in a folder named after the package; package_dir() finds that folder.
// Registration happens in the GUI thread at start; reading is safe from any thread afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace pmr_0 {

// Marks `package` as loaded, publishing `version` (no value: the package publishes none).
void register_package(const std::string &package, std::optional<std::string> version);

// Whether `package` is registered.
bool is_package_registered(const std::string &package);

// The version `package` published when it registered; no value when it is not registered or
// published none.
std::optional<std::string> registered_version(const std::string &package);

// The data folder of `package`: the environment variable PMR_PACKAGE_DIR_<PACKAGE> (upper case)
// when set and not empty, else the folder `<package>` beside the running executable when it
// exists, else `<package>` in the source tree the program was built from.
std::filesystem::path package_dir(const std::string &package);

// The folder of the running executable.
std::filesystem::path executable_dir();

} // namespace pmr_0
