// The card-profile action table: one stored operation per verb and object type, keyed by text.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Orv::Middleware::Terminal {

enum class ActionType { Get, Update, Create, Delete, Exists };

// The verb text of an action key. The existence test's verb is "Unknown".
constexpr std::string_view VerbText(ActionType verb) {
    switch (verb) {
        case ActionType::Get:
            return "Get";
        case ActionType::Update:
            return "Update";
        case ActionType::Create:
            return "Create";
        case ActionType::Delete:
            return "Delete";
        case ActionType::Exists:
            return "Unknown";
    }
    return "Unknown";
}

// The signature a verb fixes for the operations stored under it.
template <ActionType V, typename T>
struct ActionSignature;
template <typename T>
struct ActionSignature<ActionType::Get, T> {
    using type = std::function<std::shared_ptr<T>(const std::string&)>;
};
template <typename T>
struct ActionSignature<ActionType::Update, T> {
    using type = std::function<void(const std::shared_ptr<T>&)>;
};
template <typename T>
struct ActionSignature<ActionType::Create, T> {
    using type = std::function<void(const std::shared_ptr<T>&)>;
};
template <typename T>
struct ActionSignature<ActionType::Delete, T> {
    using type = std::function<void(const std::string&)>;
};
template <typename T>
struct ActionSignature<ActionType::Exists, T> {
    using type = std::function<bool(const std::string&)>;
};

template <ActionType V, typename T>
using Action = typename ActionSignature<V, T>::type;

// Each entry holds the std::function of exactly the signature its key's verb and type fix.
using ActionMap = std::map<std::string, std::any>;

template <ActionType V, typename T>
std::string ActionKey() {
    std::string key(VerbText(V));
    key += ' ';
    key += T::TypeName;
    return key;
}

template <typename T>
std::string CacheKey(const std::string& identifier) {
    std::string key(T::TypeName);
    key += ' ';
    key += identifier;
    return key;
}

}  // namespace Orv::Middleware::Terminal
