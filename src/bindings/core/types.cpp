/*
 * Builds the Python classes SecurityLevel and KeyPair as heap types and converts between them and
 * the engine's own values. Each class is made on first use by type_cell and held in a process-wide
 * cell; making SecurityLevel also makes its three member objects, which are then shared. Arguments
 * come in through convert_level, which reads the member's number and maps it to an engine level,
 * while results go out through keypair_new, which moves the engine's key buffers into a new
 * instance. Instances are allocated raw, so their C++ fields are constructed by placement new and
 * destroyed by hand in the dealloc functions.
 */
#include "bindings/core/types.hpp"

#include "bindings/core/topics.hpp"

#include <atomic>
#include <new>

#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/core/key_methods.hpp"
#include "keccak/sha3.hpp"

namespace korvix::py {

// If two first uses race, the first stored wins.
PyObject* type_cell(PyObject** cell, PyType_Spec* spec, int (*init)(PyObject*) noexcept) noexcept {
    if (PyObject* held = cell_get(cell)) return held;
    PyRef created(PyType_FromSpec(spec));
    if (!created) return nullptr;
    std::atomic_ref<PyObject*> slot(*cell);
    PyObject* seen = nullptr;
    // On failure the exchange writes the winner into seen. The loser returns that class with a
    // reference of its own, skips init, and lets created drop the class it built.
    if (!slot.compare_exchange_strong(seen, created.get(), std::memory_order_acq_rel)) {
        Py_INCREF(seen);
        return seen;
    }
    Py_INCREF(created.get());  // the cell's; published before init, so members can find it
    // A failed init empties the cell again, so a later call starts over instead of returning a
    // class without its members. The cell's reference is dropped here and the other one by
    // created.
    if (init != nullptr && init(created.get()) < 0) {
        slot.store(nullptr, std::memory_order_release);
        Py_DECREF(created.get());
        return nullptr;
    }
    return created.release();
}

void free_instance(PyObject* self) noexcept {
    // The type is read first because self is gone after PyObject_Free, and its reference is
    // dropped last because it may be the one keeping the type alive.
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

namespace {

// ---------------------------------------------------------------- SecurityLevel

struct SecurityLevelObject {
    PyObject_HEAD BorrowFlag borrow;
    std::uint16_t value;
};

PyObject* g_security_level_type = nullptr;
// Indexed by level_index. Each entry owns a reference separate from the one in the class
// dictionary, and the array is filled only after all three members exist.
PyObject* g_level_members[3] = {nullptr, nullptr, nullptr};

bool is_security_level(PyObject* obj) noexcept {
    // An exact type match is enough, because the class lacks Py_TPFLAGS_BASETYPE and so has no
    // subclasses.
    return g_security_level_type != nullptr && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(g_security_level_type);
}

void security_level_dealloc(PyObject* self) noexcept {
    reinterpret_cast<SecurityLevelObject*>(self)->borrow.~BorrowFlag();
    free_instance(self);
}

PyObject* security_level_repr(PyObject* self) noexcept {
    std::uint16_t v = 0;
    // Here self is known to be a SecurityLevel, so false can only mean a failed claim, whose
    // exception is already set.
    if (!security_level_value(self, &v)) return nullptr;
    SecurityLevel level{};
    if (!level_from_value(v, &level)) {
        raise_internal_fault("SecurityLevel holds an unknown value");
        return nullptr;
    }
    return PyUnicode_FromFormat("SecurityLevel.%s", level_name(level));
}

PyObject* security_level_int(PyObject* self) noexcept {
    std::uint16_t v = 0;
    if (!security_level_value(self, &v)) return nullptr;
    return PyLong_FromLong(v);
}

// Equality with another member or with anything the index protocol converts
// to a 64-bit integer. For an ordering operator a non-member operand is still
// converted first (so its __index__ runs) before NotImplemented is returned.
PyObject* security_level_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    const bool equality = op == Py_EQ || op == Py_NE;
    std::uint16_t mine = 0;
    if (!security_level_value(self, &mine)) return nullptr;
    long long theirs = 0;
    if (is_security_level(other)) {
        // Members have no order: with NotImplemented from both sides, Python raises TypeError for
        // ML_KEM_512 < ML_KEM_768.
        if (!equality) Py_RETURN_NOTIMPLEMENTED;
        std::uint16_t v = 0;
        if (!security_level_value(other, &v)) return nullptr;
        theirs = v;
    } else {
        theirs = PyLong_AsLongLong(other);  // index protocol: int, bool, __index__
        // -1 is also a legitimate result, so the pending error decides. Comparing with -1 goes on
        // and gives unequal, while a str (TypeError) or 2**63 (OverflowError) has its error
        // cleared and gives NotImplemented, after which Python's == falls back to identity and
        // yields False.
        if (theirs == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        if (!equality) Py_RETURN_NOTIMPLEMENTED;
    }
    // The member's value is widened rather than the operand narrowed: 66304 cut to 16 bits would
    // be 768 and would wrongly equal ML_KEM_768.
    const bool equal = static_cast<long long>(mine) == theirs;
    return PyBool_FromLong((op == Py_EQ) ? equal : !equal);
}

PyType_Slot g_security_level_slots[] = {
    {Py_tp_doc, const_cast<char*>("Nivel de seguridad ML-KEM.\n\n"
                                  "Los miembros siguen la convencion de nombres en mayusculas "
                                  "(ML_KEM_512, ML_KEM_768, ML_KEM_1024).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(security_level_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(security_level_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(security_level_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(security_level_int)},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE must stay off here, because init_security_level sets the members as
// class attributes after creation and an immutable type would refuse them. The "builtins." prefix
// becomes __module__.
PyType_Spec g_security_level_spec = {"builtins.SecurityLevel", static_cast<int>(sizeof(SecurityLevelObject)), 0,
                                     kClassFlags, g_security_level_slots};

PyObject* make_member(PyObject* type, std::uint16_t value) noexcept {
    PyObject* obj = alloc_instance(type);
    if (obj == nullptr) return nullptr;
    auto* level = reinterpret_cast<SecurityLevelObject*>(obj);
    new (&level->borrow) BorrowFlag();
    level->value = value;
    return obj;
}

int init_security_level(PyObject* type) noexcept {
    static const char* const kNames[3] = {"ML_KEM_512", "ML_KEM_768", "ML_KEM_1024"};
    PyObject* members[3] = {nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < 3; ++i) {
        // i = 0, 1, 2 gives 512, 768, 1024, in step with kNames. level_from_value has to accept
        // each of these numbers, or convert_level and repr would raise InternalFault.
        members[i] = make_member(type, static_cast<std::uint16_t>(512 + 256 * i));
        if (members[i] == nullptr || PyObject_SetAttrString(type, kNames[i], members[i]) < 0) {
            for (PyObject*& m : members) Py_CLEAR(m);  // nothing half-made is kept
            return -1;
        }
    }
    for (std::size_t i = 0; i < 3; ++i) g_level_members[i] = members[i];  // kept for the process
    return 0;
}

// ---------------------------------------------------------------- KeyPair

PyObject* g_keypair_type = nullptr;

void keypair_dealloc(PyObject* self) noexcept {
    auto* kp = reinterpret_cast<KeyPairObject*>(self);
    // The secret has to be wiped while keys is still alive; after the destructor its buffer is no
    // longer ours to touch. The fields are certain to be constructed, since keypair_new fills them
    // all before handing out the object.
    secure_release(kp->keys.secret_key);
    kp->keys.~KeyPairBytes();
    kp->borrow.~BorrowFlag();
    free_instance(self);
}

PyObject* keypair_get_public_key(PyObject* self, void*) noexcept {
    return read_shared<KeyPairObject>(self,
                                      [](const KeyPairObject& kp) noexcept { return bytes_from(kp.keys.public_key); });
}

PyObject* keypair_get_secret_key(PyObject* self, void*) noexcept {
    return read_shared<KeyPairObject>(self,
                                      [](const KeyPairObject& kp) noexcept { return bytes_from(kp.keys.secret_key); });
}

// Returns the shared member object and not a fresh one, so identity tests against the class's
// original members hold.
PyObject* keypair_get_level(PyObject* self, void*) noexcept {
    return read_shared<KeyPairObject>(self,
                                      [](const KeyPairObject& kp) noexcept { return security_level_member(kp.level); });
}

// "KeyPair(level=<variant>, fp=<first 8 bytes of SHA3-256(public key), hex>)".
PyObject* keypair_repr(PyObject* self) noexcept {
    return read_shared<KeyPairObject>(self, [](const KeyPairObject& kp) noexcept {
        std::uint8_t digest[32];
        sha3_256(kp.keys.public_key, std::span<std::uint8_t, 32>(digest));
        static const char kHex[] = "0123456789abcdef";
        // Eight digest bytes make 16 hex digits plus the terminator. A first byte of 0xA7 gives
        // fp[0] = 'a' (0xA7 >> 4 = 10) and fp[1] = '7' (0xA7 & 0x0F). Only the public key is
        // hashed, so the text reveals nothing of the secret.
        char fp[17];
        for (std::size_t i = 0; i < 8; ++i) {
            fp[2 * i] = kHex[digest[i] >> 4];
            fp[2 * i + 1] = kHex[digest[i] & 0x0F];
        }
        fp[16] = '\0';
        return PyUnicode_FromFormat("KeyPair(level=%s, fp=%s)", level_variant_name(kp.level), fp);
    });
}

// The setter fields are null, so assigning to these attributes from Python raises AttributeError.
PyGetSetDef g_keypair_getset[] = {
    {"public_key", keypair_get_public_key, nullptr, "Clave publica como bytes.", nullptr},
    {"secret_key", keypair_get_secret_key, nullptr, "Clave secreta como bytes.", nullptr},
    {"level", keypair_get_level, nullptr, "Nivel de seguridad con el que se genero el par.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_keypair_slots[] = {
    {Py_tp_doc, const_cast<char*>("Par de claves ML-KEM.\n\n"
                                  "Contiene la clave publica y la clave secreta como `bytes` de "
                                  "Python.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(keypair_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(keypair_repr)},
    {Py_tp_getset, g_keypair_getset},
    {Py_tp_methods, keypair_methods()},
    {0, nullptr},
};

// This class can be immutable because type_cell gets no init for it, so nothing is added after
// creation.
PyType_Spec g_keypair_spec = {"builtins.KeyPair", static_cast<int>(sizeof(KeyPairObject)), 0,
                              kClassFlags | Py_TPFLAGS_IMMUTABLETYPE, g_keypair_slots};

}  // namespace

PyObject* alloc_instance(PyObject* type) noexcept {
    // Calling the allocator directly gets past the ban on instantiation, which only removes the
    // constructor Python code would use. The memory comes back zeroed and holding a reference to
    // the type, but with no C++ field constructed.
    return PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
}

PyObject* security_level_type() noexcept {
    return type_cell(&g_security_level_type, &g_security_level_spec, init_security_level);
}

PyObject* security_level_member(SecurityLevel level) noexcept {
    const std::size_t i = level_index(level);
    // Creating the class fills the array as a side effect. The class reference obtained here is
    // only temporary, as the cell keeps its own.
    if (g_level_members[i] == nullptr) {
        PyRef type(security_level_type());
        if (!type) return nullptr;
    }
    Py_INCREF(g_level_members[i]);
    return g_level_members[i];
}

bool security_level_value(PyObject* obj, std::uint16_t* value) noexcept {
    if (!is_security_level(obj)) return false;
    auto* level = reinterpret_cast<SecurityLevelObject*>(obj);
    // The claim lives until the function returns, so the value is read while it is held. The type
    // check has to come first, since the cast is valid only for our own instances.
    SharedBorrow claim(level->borrow);
    if (!claim.ok()) return false;
    *value = level->value;
    return true;
}

PyObject* keypair_type() noexcept { return type_cell(&g_keypair_type, &g_keypair_spec, nullptr); }

PyObject* keypair_new(KeyPairBytes&& keys, SecurityLevel level) noexcept {
    PyRef type(keypair_type());
    PyObject* obj = type ? alloc_instance(type.get()) : nullptr;
    if (obj == nullptr) {
        // An rvalue reference moves nothing by itself: the buffers still belong to the caller's
        // object at this point, so the secret is wiped here explicitly.
        secure_release(keys.secret_key);
        return nullptr;
    }
    auto* kp = reinterpret_cast<KeyPairObject*>(obj);
    new (&kp->borrow) BorrowFlag();
    new (&kp->keys) KeyPairBytes(std::move(keys));
    kp->level = level;
    return obj;
}

bool convert_level(PyObject* obj, const char* param, SecurityLevel* out) noexcept {
    if (obj == nullptr) {
        *out = kDefaultLevel;
        return true;
    }
    std::uint16_t value = 0;
    if (!security_level_value(obj, &value)) {
        // Tells the two kinds of false apart: a failed claim has already set its exception, which
        // must not be replaced by a type error. The parameter note is added in both cases.
        if (!PyErr_Occurred()) raise_wrong_type(obj, "SecurityLevel");
        add_processing_note(param);
        return false;
    }
    if (!level_from_value(value, out)) {
        raise_internal_fault("SecurityLevel holds an unknown value");
        return false;
    }
    return true;
}

namespace {

int add_objects(PyObject* module) noexcept {
    // Stops at the first failure, so KeyPair is not created when SecurityLevel could not be added.
    return add_object(module, "SecurityLevel", security_level_type()) < 0 ||
                   add_object(module, "KeyPair", keypair_type()) < 0
               ? -1
               : 0;
}

}  // namespace

const Topic g_topic_types = {nullptr, add_objects};

}  // namespace korvix::py
