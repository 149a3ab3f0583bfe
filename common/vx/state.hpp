// Per-module state: what a module keeps between calls, one copy per module
// object (so per interpreter), in the module's own state memory.
//
// A module's State derives from ModuleState and declares each object it
// keeps as a member that owns its reference and registers itself, so that
// declaring a name is also filling it, and traverse and clear reach every
// member without a list kept by hand:
//
//     struct State : vx::ModuleState {
//         vx::Name lock{this, "_lock"};    // interned at exec
//         vx::Slot original_enabled{this}; // set by the exec function
//     };
#pragma once

#include "ref.hpp"

namespace vx {

class ModuleState;

// An owned reference kept in module state.
class Slot {
public:
    explicit Slot(ModuleState* owner) noexcept : Slot(owner, nullptr) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    PyObject* get() const noexcept { return ref_.get(); }
    operator PyObject*() const noexcept { return ref_.get(); }
    void set(Ref value) noexcept { ref_ = std::move(value); }

protected:
    Slot(ModuleState* owner, const char* text) noexcept;

private:
    friend class ModuleState;
    Ref ref_;
    const char* text_ = nullptr;  // a Name's text
    Slot* next_;
};

// An interned str kept in module state: an attribute name, a key, a constant text.
class Name : public Slot {
public:
    Name(ModuleState* owner, const char* text) noexcept : Slot(owner, text) {}
};

class ModuleState {
public:
    ModuleState() noexcept = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // True from the end of a successful exec until the module is cleared:
    // a function called after that (from a finalizer at shutdown) raises
    // instead of reading emptied slots.
    bool alive = false;

    void intern_names() {
        for (Slot* s = slots_; s; s = s->next_)
            if (s->text_) s->ref_ = intern(s->text_);
    }
    int traverse_slots(visitproc visit, void* arg) {
        for (Slot* s = slots_; s; s = s->next_) Py_VISIT(s->ref_.get());
        return 0;
    }
    void clear_slots() noexcept {
        alive = false;
        for (Slot* s = slots_; s; s = s->next_) s->ref_.reset();
    }

private:
    friend class Slot;
    Slot* slots_ = nullptr;
};

inline Slot::Slot(ModuleState* owner, const char* text) noexcept : text_(text), next_(owner->slots_) {
    owner->slots_ = this;
}

}  // namespace vx
