// A CA file as the deployment settings name it, in each of the forms another local user could
// leave it in: their own file, a link planted in a folder every user may write, a file its group
// (whatever the group) or others may write, a FIFO, a relative name that would resolve in a
// shared working folder. Each row names the file as the deployment does (its settings file is
// written and read) and says why it is refused; the user's own file, by an absolute or a
// relative name, is trusted.
//
//   foreign::CaFileRows rows(root, pem, "llmCaFile");
//   for (const auto& row : foreign::CaFileRows::rows()) {
//       auto planted = rows.plant_into(config::deployment(), row);  // nullopt: needs root here
//       ... call the service; planted->named is the file as the deployment names it, and
//       ... planted->reason why it is refused, with the mend where the warning names one ...
//   }
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/foreign_file.hpp"
#include "config/deployment.hpp"

namespace kelo::foreign {

enum class CaFileForm {
    own,
    own_relative,
    another_users,
    link_in_a_shared_folder,
    writable_by_group,
    writable_by_others,
    fifo,
    relative_in_the_working_folder,
};

struct CaFileRow {
    const char* name;
    CaFileForm form;
    const char* reason;  // why it is refused; none: trusted
};

// "writable by group or others" with the mend its warning names.
inline std::string writable_with_mend(const std::string& named) { return "writable by group or others (chmod go-w " + named + ")"; }

struct PlantedCaFile {
    std::string named;   // the path the deployment settings hold, as read from their file
    std::string reason;  // the row's, with the mend for a file others may write
};

class CaFileRows {
public:
    CaFileRows(std::filesystem::path root, std::string pem, std::string key)
        : root_(std::move(root)), pem_(std::move(pem)), key_(std::move(key)) {}

    static std::vector<CaFileRow> rows() {
        // No two refused rows in a row name the same file for the same reason: each has a
        // warning of its own.
        return {
            {"own", CaFileForm::own, nullptr},
            {"own_relative_to_the_deployment_file", CaFileForm::own_relative, nullptr},
            {"writable_by_group", CaFileForm::writable_by_group, "writable by group or others"},
            {"another_users", CaFileForm::another_users, "owned by another user"},
            {"writable_by_others", CaFileForm::writable_by_others, "writable by group or others"},
            {"link_in_a_shared_folder", CaFileForm::link_in_a_shared_folder, "owned by another user"},
            {"fifo", CaFileForm::fifo, "not a regular file"},
            {"relative_in_the_working_folder", CaFileForm::relative_in_the_working_folder, "No such file or directory"},
        };
    }

    // Builds the row afresh under the root (the working folder becomes root/work while the
    // object lives) and puts what the deployment file names into the process's deployment
    // settings, over `base`; nullopt, said on standard output, when building it needs root.
    std::optional<PlantedCaFile> plant_into(const config::DeploymentSettings& base, const CaFileRow& row) {
        auto planted = plant(row);
        if (!planted) {
            std::cout << "skipped " << row.name << ": " << kNeedsRoot << std::endl;
            return std::nullopt;
        }
        config::DeploymentSettings settings = base;
        (key_ == "llmCaFile" ? settings.llm_ca_file : settings.deepgram_ca_file) = planted->named;
        config::set_deployment_for_testing(std::move(settings));
        return planted;
    }

    std::optional<PlantedCaFile> plant(const CaFileRow& row) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove_all(root_ / "deployment", ec);
        fs::remove_all(root_ / "shared", ec);
        fs::remove_all(root_ / "work", ec);
        fs::create_directories(root_ / "deployment");
        fs::create_directories(root_ / "shared");
        fs::create_directories(root_ / "work");
        set_mode(root_ / "shared", 01777);
        // What the working folder holds would be trusted if a relative name were taken from it.
        write(root_ / "work" / "ca.pem");
        if (!working_folder_) {
            working_folder_ = fs::current_path();
        }
        fs::current_path(root_ / "work");

        std::string named = (root_ / "deployment" / "ca.pem").string();
        const fs::path file = root_ / "deployment" / "ca.pem";
        switch (row.form) {
            case CaFileForm::own: write(file); break;
            case CaFileForm::own_relative:
                write(file);
                named = "ca.pem";
                break;
            case CaFileForm::another_users:
                write(file);
                if (!give_to_another_user(file)) return std::nullopt;
                break;
            case CaFileForm::link_in_a_shared_folder:
                write(root_ / "shared" / "theirs.pem");
                if (!give_to_another_user(root_ / "shared" / "theirs.pem")) return std::nullopt;
                fs::create_symlink(root_ / "shared" / "theirs.pem", root_ / "shared" / "ca.pem");
                named = (root_ / "shared" / "ca.pem").string();
                break;
            case CaFileForm::writable_by_group:
                write(file);
                set_mode(file, 0664);
                break;
            case CaFileForm::writable_by_others:
                write(file);
                set_mode(file, 0646);
                break;
            case CaFileForm::fifo: ::mkfifo(file.c_str(), 0600); break;
            case CaFileForm::relative_in_the_working_folder: named = "ca.pem"; break;
        }
        const fs::path settings = root_ / "deployment" / "kelo-deployment.json";
        std::ofstream(settings) << "{\"" << key_ << "\": \"" << named << "\"}";
        set_mode(settings, 0600);
        const config::DeploymentSettings read = config::read_deployment_settings(settings);
        const std::string held = (key_ == "llmCaFile" ? read.llm_ca_file : read.deepgram_ca_file).value_or("");
        const bool writable = row.form == CaFileForm::writable_by_group || row.form == CaFileForm::writable_by_others;
        return PlantedCaFile{held, writable ? writable_with_mend(held) : row.reason != nullptr ? row.reason : ""};
    }

    ~CaFileRows() {
        std::error_code ec;
        if (working_folder_) std::filesystem::current_path(*working_folder_, ec);
    }
    CaFileRows(const CaFileRows&) = delete;
    CaFileRows& operator=(const CaFileRows&) = delete;

private:
    void write(const std::filesystem::path& path) const {
        std::ofstream(path, std::ios::binary) << pem_;
        set_mode(path, 0644);
    }

    std::filesystem::path root_;
    std::string pem_;
    std::string key_;
    std::optional<std::filesystem::path> working_folder_;
};

// The warnings about CA files among a test logger's lines.
template <typename Lines>
std::vector<std::string> ca_file_warnings(const Lines& lines) {
    std::vector<std::string> warnings;
    for (const auto& line : lines) {
        if (line.target == "kelo_lib::config::deployment" && line.message.rfind("Ignoring CA file ", 0) == 0) {
            warnings.push_back(line.message);
        }
    }
    return warnings;
}

// A CA file of the user's own in a folder every user may write, which another user swaps with
// theirs (rename over it, as `mv` does) while the program runs, and the user swaps back.
class SwappedCaFile {
public:
    SwappedCaFile(const std::filesystem::path& root, std::string pem) : shared_(root / "swapped"), pem_(std::move(pem)) {
        std::filesystem::create_directories(shared_);
        set_mode(shared_, 01777);
        swap_in_own();
    }
    std::string path() const { return (shared_ / "ca.pem").string(); }

    // Puts theirs in its place: another user's where this process can make one, else one that
    // anybody may write. Returns why it is refused.
    std::string swap_in_theirs() const {
        const std::filesystem::path theirs = put("theirs.pem");
        const bool another_users = give_to_another_user(theirs);
        if (!another_users) set_mode(theirs, 0646);
        std::filesystem::rename(theirs, shared_ / "ca.pem");
        return another_users ? "owned by another user" : writable_with_mend(path());
    }
    void swap_in_own() const { std::filesystem::rename(put("own.pem"), shared_ / "ca.pem"); }

private:
    std::filesystem::path put(const char* name) const {
        const std::filesystem::path file = shared_ / name;
        std::ofstream(file, std::ios::binary) << pem_;
        set_mode(file, 0644);
        return file;
    }

    std::filesystem::path shared_;
    std::string pem_;
};

}  // namespace kelo::foreign
