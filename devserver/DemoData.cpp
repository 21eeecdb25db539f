// The built-in demo data of the fake centre and its JSON form.
#include "devserver/DemoData.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devserver {

using nlohmann::json;

namespace {

// Only a missing or null member gives the fallback; an empty string is returned as it is. Numbers
// are accepted and written out, so 1001 reads as "1001". Booleans, arrays and objects throw, with
// where naming the entry at fault.
std::string text(const json &obj, const char *key, const std::string &fallback, const std::string &where) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return fallback;
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number())
        return it->dump();
    throw std::runtime_error(where + ": \"" + key + "\" must be text");
}

// Accepts a JSON integer or a string that holds one. A fraction such as 4.0 is refused, because
// the library stores it as a floating-point number.
int integer(const json &obj, const char *key, int fallback, const std::string &where) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return fallback;
    if (it->is_number_integer())
        return it->get<int>();
    if (it->is_string()) {
        // stoi stops at the first character it cannot use, so the count must match the whole
        // length: "5" gives 5, while "5s" uses one character of two and is refused. What stoi
        // throws on empty or too large text is swallowed here, so that the error below names the
        // entry and key instead.
        try {
            std::size_t used = 0;
            const int value = std::stoi(it->get<std::string>(), &used);
            if (used == it->get<std::string>().size())
                return value;
        } catch (const std::exception &) {
        }
    }
    throw std::runtime_error(where + ": \"" + key + "\" must be an integer");
}

// The caller checks that key exists, as at() throws otherwise. A key present with null is not an
// array and is refused too. The result refers into root and must not outlive it.
const json &list(const json &root, const char *key) {
    const json &value = root.at(key);
    if (!value.is_array())
        throw std::runtime_error(std::string("\"") + key + "\" must be an array");
    return value;
}

// Names an entry for error messages, counting from zero: the third task is "tasks[2]".
std::string entryName(const char *listName, std::size_t index) {
    return std::string(listName) + "[" + std::to_string(index) + "]";
}

const json &object(const json &value, const std::string &where) {
    if (!value.is_object())
        throw std::runtime_error(where + " must be an object");
    return value;
}

// Runs on text already read with an empty fallback, so a missing, a null and an empty member all
// end in the same error.
void require(const std::string &value, const char *key, const std::string &where) {
    if (value.empty())
        throw std::runtime_error(where + ": \"" + key + "\" is missing or empty");
}

} // namespace

// The values in braces are positional, so their order has to follow the field order of each type;
// swapping two texts would still compile.
DemoData DemoData::builtin() {
    DemoData d;
    d.agents = {
        {"1001", "1001pass", "1", "张晓明", "8001", "8001pass", "images/head/agent1001.png", "tk-1001-7f3a9c",
         "0", 4, 5},
        {"1002", "1002pass", "2", "李丽", "8002", "8002pass", "images/head/agent1002.png", "tk-1002-b41e07",
         "1", 4, 5},
        {"1003", "1003pass", "3", "王建国", "8003", "8003pass", "images/head/agent1003.png", "tk-1003-52d8e1",
         "0", 2, 5},
    };
    d.phones = {
        {"13800138000", 0, "", 0, "北京", "联通"},
        {"13911112222", 0, "", 1, "上海", "移动"},
        {"18912345678", 0, "", 1, "广州", "电信"},
        {"01062345678", 0, "", 0, "北京", "电信"},
        {"13500000000", 1, "该号码已列入黑名单，禁止呼出", 0, "深圳", "移动"},
        {"4001234567", 1, "该号码不允许外呼", 0, "", ""},
    };
    // The second text of a record holds one number or several joined by commas, in a single
    // string.
    d.tasks = {{"17",
                "五月回访",
                {
                    {"1701", "13600000001"},
                    {"1702", "13600000002,13600000003"},
                    {"1703", "13600000004"},
                    {"1704", "13600000005,13600000006,13600000007"},
                    {"1705", "13600000008"},
                    {"1706", "13600000009,13600000010"},
                    {"1707", "13600000011"},
                    {"1708", "13600000012"},
                }}};
    d.reminders = {
        {"1", "31", "客户回访提醒", "请于今天下午回访客户 {phone}，确认售后服务满意度。", "13800138000", "",
         "2024-05-06 09:30:00"},
        {"1", "32", "系统通知", "本周五 18:00 起系统升级，请提前保存工作。", "", "http://127.0.0.1/notice/32",
         ""},
    };
    return d;
}

// Starts from a copy of base and replaces whole lists, never single entries. With {"phones": []}
// the phones end up empty while agents, tasks and reminders stay those of base. Any bad entry
// throws, so the caller gets a complete result or none. Duplicate ids are not checked, nor are
// user ids in reminders matched against the agents.
DemoData DemoData::fromJson(const json &root, const DemoData &base) {
    if (!root.is_object())
        throw std::runtime_error("the data must be a JSON object");
    DemoData d = base;
    if (root.contains("agents")) {
        d.agents.clear();
        const json &items = list(root, "agents");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string where = entryName("agents", i);
            const json &o = object(items[i], where);
            Agent a;
            a.loginId = text(o, "loginId", "", where);
            a.password = text(o, "password", "", where);
            require(a.loginId, "loginId", where);
            require(a.password, "password", where);
            // loginId must be read and checked before this point, since it serves as fallback for
            // userId and realName and as part of the token: "2001" alone yields the token
            // "tk-2001".
            a.userId = text(o, "userId", a.loginId, where);
            a.realName = text(o, "realName", a.loginId, where);
            a.sipNumber = text(o, "sipNumber", "", where);
            a.sipPassword = text(o, "sipPassword", "", where);
            a.iconPath = text(o, "iconPath", "", where);
            a.token = text(o, "token", "tk-" + a.loginId, where);
            a.disablePhone = text(o, "disablePhone", "0", where);
            a.bigVersion = integer(o, "bigVersion", 4, where);
            a.arrangeSeconds = integer(o, "arrangeSeconds", 5, where);
            d.agents.push_back(a);
        }
    }
    if (root.contains("phones")) {
        d.phones.clear();
        const json &items = list(root, "phones");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string where = entryName("phones", i);
            const json &o = object(items[i], where);
            PhoneInfo p;
            // The number may come as a JSON number or a string, but one with a leading zero, such
            // as "01062345678", has to be a string because JSON numbers cannot start with 0.
            p.phone = text(o, "phone", "", where);
            require(p.phone, "phone", where);
            p.code = integer(o, "code", 0, where);
            p.message = text(o, "message", "", where);
            p.needZore = integer(o, "needZore", 0, where);
            p.city = text(o, "city", "", where);
            p.isp = text(o, "isp", "", where);
            d.phones.push_back(p);
        }
    }
    if (root.contains("tasks")) {
        d.tasks.clear();
        const json &items = list(root, "tasks");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string where = entryName("tasks", i);
            const json &o = object(items[i], where);
            Task t;
            t.id = text(o, "id", "", where);
            require(t.id, "id", where);
            t.name = text(o, "name", "", where);
            const auto records = o.find("records");
            // Unlike the optional texts, records has no fallback: a task without it is refused,
            // whereas an empty array is accepted.
            if (records == o.end() || !records->is_array())
                throw std::runtime_error(where + ": \"records\" must be an array");
            for (std::size_t r = 0; r < records->size(); ++r) {
                const std::string recWhere = where + ".records[" + std::to_string(r) + "]";
                const json &ro = object((*records)[r], recWhere);
                // Only the record's id is required; phones may stay empty.
                TaskRecord rec{text(ro, "id", "", recWhere), text(ro, "phones", "", recWhere)};
                require(rec.id, "id", recWhere);
                t.records.push_back(rec);
            }
            d.tasks.push_back(t);
        }
    }
    if (root.contains("reminders")) {
        d.reminders.clear();
        const json &items = list(root, "reminders");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string where = entryName("reminders", i);
            const json &o = object(items[i], where);
            RemindMessage m;
            m.userId = text(o, "userId", "", where);
            // The user id is the one text a reminder cannot do without; the others default to
            // empty.
            require(m.userId, "userId", where);
            m.id = text(o, "id", "", where);
            m.title = text(o, "title", "", where);
            m.content = text(o, "content", "", where);
            m.phone = text(o, "phone", "", where);
            m.linkUrl = text(o, "linkUrl", "", where);
            m.pushTime = text(o, "pushTime", "", where);
            d.reminders.push_back(m);
        }
    }
    return d;
}

// Throws runtime_error for a file that cannot be opened, is not valid JSON or breaks a rule of
// fromJson. The path is put in front, giving for example: demo.json: agents[0]: "loginId" is
// missing or empty.
DemoData DemoData::loadFile(const std::string &path, const DemoData &base) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot be opened");
    std::stringstream buffer;
    buffer << in.rdbuf();
    try {
        return fromJson(json::parse(buffer.str()), base);
    } catch (const json::exception &e) {
        // The library's exceptions derive from std::exception and not from runtime_error, so they
        // need a handler of their own beside the one for fromJson's errors.
        throw std::runtime_error(path + ": " + e.what());
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Uses the same keys as fromJson, which can therefore read the result back as long as the required
// texts are not empty.
json DemoData::toJson() const {
    json root = json::object();
    // Created even when there are no agents: on reading back, an empty array clears the list,
    // while a missing key would keep the one of base. The same holds for the other three lists.
    root["agents"] = json::array();
    for (const Agent &a : agents) {
        // Each inner pair starts with a text, which makes the library build an object from the
        // braces rather than an array of arrays.
        root["agents"].push_back({{"loginId", a.loginId},
                                  {"password", a.password},
                                  {"userId", a.userId},
                                  {"realName", a.realName},
                                  {"sipNumber", a.sipNumber},
                                  {"sipPassword", a.sipPassword},
                                  {"iconPath", a.iconPath},
                                  {"token", a.token},
                                  {"disablePhone", a.disablePhone},
                                  {"bigVersion", a.bigVersion},
                                  {"arrangeSeconds", a.arrangeSeconds}});
    }
    root["phones"] = json::array();
    for (const PhoneInfo &p : phones) {
        root["phones"].push_back({{"phone", p.phone},
                                  {"code", p.code},
                                  {"message", p.message},
                                  {"needZore", p.needZore},
                                  {"city", p.city},
                                  {"isp", p.isp}});
    }
    root["tasks"] = json::array();
    for (const Task &t : tasks) {
        // Must start as an array: a task without records would otherwise write null, which
        // fromJson refuses.
        json records = json::array();
        for (const TaskRecord &r : t.records)
            records.push_back({{"id", r.id}, {"phones", r.phones}});
        root["tasks"].push_back({{"id", t.id}, {"name", t.name}, {"records", records}});
    }
    root["reminders"] = json::array();
    for (const RemindMessage &m : reminders) {
        root["reminders"].push_back({{"userId", m.userId},
                                     {"id", m.id},
                                     {"title", m.title},
                                     {"content", m.content},
                                     {"phone", m.phone},
                                     {"linkUrl", m.linkUrl},
                                     {"pushTime", m.pushTime}});
    }
    return root;
}

// Compares exactly, case included, and the first match wins if a loginId occurs twice. The pointer
// refers into agents, so it is valid only until that list changes or this object goes away; null
// means no such agent.
const Agent *DemoData::findAgent(const std::string &loginId) const {
    for (const Agent &a : agents) {
        if (a.loginId == loginId)
            return &a;
    }
    return nullptr;
}

} // namespace devserver
