// The accounts, numbers, tasks and reminders the fake centre serves, built in or read from a JSON file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devserver {

struct Agent {
    std::string loginId;
    std::string password; // plain; the login compares the encoded form
    std::string userId;
    std::string realName;
    std::string sipNumber;
    std::string sipPassword;
    std::string iconPath; // relative to the project path, e.g. "images/head/agent1001.png"
    std::string token;
    std::string disablePhone = "0";
    int bigVersion = 4;
    int arrangeSeconds = 5;
};

// What the number check answers for one number; numbers not listed are accepted without city or carrier.
struct PhoneInfo {
    std::string phone;
    int code = 0;
    std::string message;
    int needZore = 0;
    std::string city;
    std::string isp;
};

// One detail record of a task: an id and one or more numbers separated by commas.
struct TaskRecord {
    std::string id;
    std::string phones;
};

struct Task {
    std::string id;
    std::string name;
    std::vector<TaskRecord> records;
};

struct RemindMessage {
    std::string userId; // the agent the message is for
    std::string id;     // "srmId"; given out by the server when empty
    std::string title;
    std::string content; // may hold "{phone}"
    std::string phone;
    std::string linkUrl;
    std::string pushTime; // "yyyy-MM-dd HH:mm:ss"; left out of the answer when empty
};

struct DemoData {
    std::vector<Agent> agents;
    std::vector<PhoneInfo> phones;
    std::vector<Task> tasks;
    std::vector<RemindMessage> reminders;

    // Three agents, a handful of numbers, task "17" with twelve numbers and two reminders for agent 1001.
    static DemoData builtin();

    // Each top-level list present in json ("agents", "phones", "tasks", "reminders") replaces that list of
    // base; throws std::runtime_error naming the faulty entry.
    static DemoData fromJson(const nlohmann::json &json, const DemoData &base = builtin());

    // Reads a file with fromJson; throws std::runtime_error with the file name on any fault.
    static DemoData loadFile(const std::string &path, const DemoData &base = builtin());

    nlohmann::json toJson() const;

    const Agent *findAgent(const std::string &loginId) const;
};

} // namespace devserver
