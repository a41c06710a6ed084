// The base of every typed value the card model reads from a card or writes to it, with its change
// notification.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "terminal/Connection.h"

namespace Orv::Middleware::Terminal {

class Card;

class CardObject {
public:
    using ChangedSlot = std::function<void(const std::string& propertyName)>;

    explicit CardObject(std::string identifier);
    CardObject(const CardObject&) = delete;
    CardObject& operator=(const CardObject&) = delete;
    virtual ~CardObject();

    // The object's name on the card as hexadecimal text; empty for objects of which a card has one.
    const std::string& GetIdentifier() const { return identifier_; }

    // Sets the changed flag (it is never cleared), then tells the subscribers on the calling thread.
    void MarkChanged(const std::string& propertyName);
    bool IsChanged() const { return changed_; }
    Connection ConnectChanged(const ChangedSlot& slot);

private:
    class ChangedSignal;
    const std::string identifier_;
    const std::unique_ptr<ChangedSignal> changedSignal_;
    bool changed_ = false;
};

// A card object that sends commands through the card that produced it. The card is not owned: the card model
// never hands out such an object without its card, and the object must not be used for card work after it.
class ComplexCardObject : public CardObject {
public:
    ComplexCardObject(Card* card, std::string identifier) : CardObject(std::move(identifier)), card_(card) {}
    ~ComplexCardObject() override;

    Card* GetCard() const { return card_; }

private:
    Card* card_;
};

// A card object that is one plain value with no tie to its card.
template <typename T>
class SimpleCardObject : public CardObject {
public:
    explicit SimpleCardObject(std::string identifier) : CardObject(std::move(identifier)) {}
    ~SimpleCardObject() override = default;

    T GetValue() const { return value_; }
    // Stores the value only when it differs from the held one; no change is reported.
    void SetValue(const T& value) {
        if (!(value_ == value)) value_ = value;
    }

private:
    T value_{};
};

}  // namespace Orv::Middleware::Terminal
