// Floor 2, base/ (includes platform).
// The one payload type of client events: an owned, type-safe handle on a record or a boxed value.
// Records are shared with the client (a question's answer record is written by the client and read
// back by the sender); boxed values (bool, int64_t, std::string) are copies.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

class ClientObject {
public:
    ClientObject() = default;

    // A record shared between the sender and the client.
    template <class T>
    static ClientObject Of(std::shared_ptr<T> record) {
        ClientObject o;
        if (record) {
            o.type_ = &typeid(T);
            o.ptr_ = std::move(record);
        }
        return o;
    }

    // A value passed by copy ("boxed").
    template <class T>
    static ClientObject Box(T value) {
        return Of(std::make_shared<T>(std::move(value)));
    }
    static ClientObject Text(std::string text) { return Box(std::move(text)); }

    bool empty() const { return ptr_ == nullptr; }
    explicit operator bool() const { return !empty(); }

    // The payload when it is exactly a T, otherwise nullptr.
    template <class T>
    T* get() const {
        return (type_ && *type_ == typeid(T)) ? static_cast<T*>(ptr_.get()) : nullptr;
    }
    template <class T>
    std::shared_ptr<T> share() const {
        return get<T>() ? std::static_pointer_cast<T>(ptr_) : nullptr;
    }
    template <class T>
    bool is() const { return get<T>() != nullptr; }

    // The payload's type, or typeid(void) when empty.
    const std::type_info& type() const { return type_ ? *type_ : typeid(void); }

private:
    const std::type_info* type_ = nullptr;
    std::shared_ptr<void> ptr_;
};
