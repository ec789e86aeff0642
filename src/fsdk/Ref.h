// SPDX-License-Identifier: MIT
// Reference counting for the face engine's objects: the interface and the owning handle.
#pragma once

#include <atomic>
#include <utility>

namespace fsdk {

class IRefCounted {
public:
    virtual int retain() noexcept = 0;
    virtual int release() noexcept = 0;
    virtual int getRefCount() const noexcept = 0;

protected:
    virtual ~IRefCounted() = default;
};

// The counting part of every object of the layer; objects start with one
// reference, which the creating factory hands to its caller.
template <typename Interface> class RefCounted : public Interface {
public:
    int retain() noexcept override { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    int release() noexcept override
    {
        const int left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    int getRefCount() const noexcept override { return count.load(std::memory_order_relaxed); }

private:
    std::atomic<int> count { 1 };
};

// Owns one reference; copying retains, destruction releases.
template <typename T> class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) { }
    Ref(const Ref& other)
        : object(other.object)
    {
        if (object)
            object->retain();
    }
    Ref(Ref&& other) noexcept
        : object(std::exchange(other.object, nullptr))
    {
    }
    template <typename U>
    Ref(const Ref<U>& other)
        : object(other.get())
    {
        if (object)
            object->retain();
    }
    ~Ref() { reset(); }

    Ref& operator=(Ref other) noexcept
    {
        std::swap(object, other.object);
        return *this;
    }

    // Takes over a reference the caller already holds (a freshly created object).
    static Ref acquire(T* fresh)
    {
        Ref ref;
        ref.object = fresh;
        return ref;
    }

    void reset()
    {
        if (object)
            std::exchange(object, nullptr)->release();
    }

    T* get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    bool isNull() const { return object == nullptr; }
    explicit operator bool() const { return object != nullptr; }

private:
    T* object = nullptr;
};

template <typename T, typename... Args> Ref<T> makeRef(Args&&... args)
{
    return Ref<T>::acquire(new T(std::forward<Args>(args)...));
}

} // namespace fsdk
