#include "Sonwright/Convert/StateDictPickle.hpp"

#include "Sonwright/Convert/ConversionError.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace sonwright::convert {

namespace {

// Nesting deeper than this is no state dict, and a chain of thousands would exhaust the stack
// when it is released.
constexpr int kMaxDepth = 32;

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct Value {
    enum class Type { none, boolean, integer, real, text, tuple, list, dict, global, storage, tensor };
    Type type = Type::none;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;                                // text; global: module; storage: key
    std::string name;                                // global: name; storage: storage type
    std::vector<ValuePtr> items;                     // tuple, list
    std::vector<std::pair<ValuePtr, ValuePtr>> map;  // dict
    std::optional<PickledTensor> tensor;
    int depth = 1;
};

ValuePtr make(Value::Type type) {
    auto v = std::make_shared<Value>();
    v->type = type;
    return v;
}

bool isStorageClass(const std::string& module, const std::string& name) {
    static const char* const kStorages[] = {"FloatStorage", "HalfStorage", "BFloat16Storage", "DoubleStorage",
                                            "LongStorage",  "IntStorage",  "ShortStorage",    "CharStorage",
                                            "ByteStorage",  "BoolStorage"};
    if (module != "torch") return false;
    for (const char* s : kStorages) {
        if (name == s) return true;
    }
    return false;
}

class Machine {
public:
    Machine(std::span<const std::uint8_t> bytes, std::string label) : bytes_(bytes), label_(std::move(label)) {}

    ValuePtr run() {
        while (true) {
            const std::size_t opAt = at_;
            const std::uint8_t op = take(1)[0];
            switch (op) {
            case 0x80:  // PROTO
                if (take(1)[0] > 5) unsupported(opAt, "a pickle protocol above 5");
                break;
            case 0x95:  // FRAME
                take(8);
                break;
            case '.':  // STOP
                if (stack_.size() != 1 || !marks_.empty()) malformed("the pickle stops with a stack out of order");
                return stack_.back();
            case '(':
                marks_.push_back(stack_.size());
                break;
            case ')':
                push(make(Value::Type::tuple));
                break;
            case 't':
                push(sequence(Value::Type::tuple, popMark()));
                break;
            case 0x85:
            case 0x86:
            case 0x87:
                push(sequence(Value::Type::tuple, popCount(static_cast<std::size_t>(op - 0x84))));
                break;
            case ']':
                push(make(Value::Type::list));
                break;
            case '}':
                push(make(Value::Type::dict));
                break;
            case 'a': {
                auto item = pop();
                append(top(Value::Type::list, "APPEND"), {item});
                break;
            }
            case 'e': {
                auto items = popMark();
                append(top(Value::Type::list, "APPENDS"), items);
                break;
            }
            case 's': {
                auto value = pop();
                auto key = pop();
                insert(top(Value::Type::dict, "SETITEM"), {key, value});
                break;
            }
            case 'u': {
                auto items = popMark();
                if (items.size() % 2 != 0) malformed("SETITEMS with an odd number of items");
                insert(top(Value::Type::dict, "SETITEMS"), items);
                break;
            }
            case 'N':
                push(make(Value::Type::none));
                break;
            case 0x88:
            case 0x89: {
                auto v = make(Value::Type::boolean);
                v->integer = op == 0x88;
                push(v);
                break;
            }
            case 'J':
                pushInteger(static_cast<std::int32_t>(little(take(4))));
                break;
            case 'K':
                pushInteger(take(1)[0]);
                break;
            case 'M':
                pushInteger(static_cast<std::int64_t>(little(take(2))));
                break;
            case 0x8a: {  // LONG1: a little-endian two's-complement integer of n bytes
                const std::size_t n = take(1)[0];
                if (n > 8) unsupported(opAt, "an integer wider than 64 bits");
                const auto digits = take(n);
                std::uint64_t raw = little(digits);
                if (n > 0 && n < 8 && (digits[n - 1] & 0x80)) raw |= ~std::uint64_t{0} << (8 * n);
                pushInteger(static_cast<std::int64_t>(raw));
                break;
            }
            case 'G': {
                const auto b = take(8);
                std::uint64_t raw = 0;
                for (std::size_t i = 0; i < 8; ++i) raw = (raw << 8) | b[i];  // big-endian
                auto v = make(Value::Type::real);
                std::memcpy(&v->real, &raw, sizeof raw);
                push(v);
                break;
            }
            case 'X':
                pushText(take(static_cast<std::size_t>(little(take(4)))));
                break;
            case 0x8c:
                pushText(take(take(1)[0]));
                break;
            case 'q':
                memo_[take(1)[0]] = peek();
                break;
            case 'r':
                memo_[static_cast<std::uint32_t>(little(take(4)))] = peek();
                break;
            case 0x94:
                memo_[static_cast<std::uint32_t>(memo_.size())] = peek();
                break;
            case 'h':
                push(recall(take(1)[0]));
                break;
            case 'j':
                push(recall(static_cast<std::uint32_t>(little(take(4)))));
                break;
            case 'c': {
                std::string module = line(), name = line();
                push(global(opAt, std::move(module), std::move(name)));
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                auto name = pop(), module = pop();
                if (module->type != Value::Type::text || name->type != Value::Type::text) {
                    malformed("STACK_GLOBAL without two strings");
                }
                push(global(opAt, module->text, name->text));
                break;
            }
            case 'Q':
                push(storage(pop()));
                break;
            case 'R': {
                auto args = pop();
                auto callable = pop();
                push(reduce(opAt, callable, args));
                break;
            }
            case 0x81: {  // NEWOBJ: only an OrderedDict is ever made
                auto args = pop();
                auto cls = pop();
                push(reduce(opAt, cls, args));
                break;
            }
            case 'b': {  // BUILD: the state of an OrderedDict is its "_metadata" attribute
                pop();
                top(Value::Type::dict, "BUILD");
                break;
            }
            default:
                unsupported(opAt, fmt::format("the instruction 0x{:02x}", op));
            }
        }
    }

private:
    [[noreturn]] void malformed(const std::string& what) const {
        throw ConversionError(ConversionError::Kind::malformedArchive,
                              "The checkpoint " + label_ + " holds a broken pickle: " + what);
    }
    [[noreturn]] void unsupported(std::size_t at, const std::string& what) const {
        throw ConversionError(ConversionError::Kind::unsupportedContent,
                              fmt::format("The checkpoint {} holds a pickle that uses {} at byte {}, which a "
                                          "state dict never does; it is not read",
                                          label_, what, at));
    }

    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > bytes_.size() - at_) malformed("it ends in the middle of an instruction (truncated)");
        const auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    static std::uint64_t little(std::span<const std::uint8_t> b) {
        std::uint64_t v = 0;
        for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
        return v;
    }
    std::string line() {
        std::string out;
        while (true) {
            const char c = static_cast<char>(take(1)[0]);
            if (c == '\n') return out;
            if (out.size() > 256) malformed("a global name is too long");
            out.push_back(c);
        }
    }

    void push(ValuePtr v) { stack_.push_back(std::move(v)); }
    ValuePtr pop() {
        if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back())) malformed("the stack runs empty");
        auto v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    const ValuePtr& peek() const {
        if (stack_.empty()) malformed("the memo stores from an empty stack");
        return stack_.back();
    }
    Value& top(Value::Type type, const char* what) {
        if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back()) || stack_.back()->type != type) {
            malformed(std::string(what) + " on a value of another kind");
        }
        return *stack_.back();
    }
    std::vector<ValuePtr> popMark() {
        if (marks_.empty()) malformed("a mark is missing");
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<ValuePtr> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                    std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return items;
    }
    std::vector<ValuePtr> popCount(std::size_t n) {
        std::vector<ValuePtr> items(n);
        for (std::size_t i = n; i-- > 0;) items[i] = pop();
        return items;
    }
    ValuePtr recall(std::uint32_t index) const {
        auto found = memo_.find(index);
        if (found == memo_.end()) malformed("it recalls a memo entry it never stored");
        return found->second;
    }

    void grow(Value& parent, const ValuePtr& child) {
        if (child->depth + 1 > kMaxDepth) malformed("it nests deeper than a state dict does");
        parent.depth = std::max(parent.depth, child->depth + 1);
    }
    ValuePtr sequence(Value::Type type, std::vector<ValuePtr> items) {
        auto v = make(type);
        for (const auto& item : items) grow(*v, item);
        v->items = std::move(items);
        return v;
    }
    void append(Value& list, const std::vector<ValuePtr>& items) {
        for (const auto& item : items) {
            grow(list, item);
            list.items.push_back(item);
        }
    }
    void insert(Value& dict, const std::vector<ValuePtr>& items) {
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            grow(dict, items[i]);
            grow(dict, items[i + 1]);
            dict.map.emplace_back(items[i], items[i + 1]);
        }
    }
    void pushInteger(std::int64_t value) {
        auto v = make(Value::Type::integer);
        v->integer = value;
        push(v);
    }
    void pushText(std::span<const std::uint8_t> bytes) {
        auto v = make(Value::Type::text);
        v->text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        push(v);
    }

    ValuePtr global(std::size_t at, std::string module, std::string name) {
        const bool known = (module == "collections" && name == "OrderedDict") ||
                           (module == "torch._utils" && name == "_rebuild_tensor_v2") || isStorageClass(module, name);
        if (!known) unsupported(at, "the global " + module + "." + name);
        auto v = make(Value::Type::global);
        v->text = std::move(module);
        v->name = std::move(name);
        return v;
    }

    // ('storage', <storage class>, key, location, element count)
    ValuePtr storage(const ValuePtr& id) {
        const auto& f = id->items;
        if (id->type != Value::Type::tuple || f.size() != 5 || f[0]->type != Value::Type::text ||
            f[0]->text != "storage" || f[1]->type != Value::Type::global || !isStorageClass(f[1]->text, f[1]->name) ||
            f[2]->type != Value::Type::text || f[4]->type != Value::Type::integer || f[4]->integer < 0) {
            malformed("a persistent reference is not a storage");
        }
        auto v = make(Value::Type::storage);
        v->text = f[2]->text;
        v->name = f[1]->name;
        v->integer = f[4]->integer;
        return v;
    }

    static std::optional<std::vector<std::int64_t>> integers(const ValuePtr& tuple) {
        if (tuple->type != Value::Type::tuple) return std::nullopt;
        std::vector<std::int64_t> out;
        for (const auto& item : tuple->items) {
            if (item->type != Value::Type::integer || item->integer < 0) return std::nullopt;
            out.push_back(item->integer);
        }
        return out;
    }

    ValuePtr reduce(std::size_t at, const ValuePtr& callable, const ValuePtr& args) {
        if (callable->type != Value::Type::global || args->type != Value::Type::tuple) {
            malformed("a call without a global and its arguments");
        }
        if (callable->text == "collections" && callable->name == "OrderedDict") {
            if (!args->items.empty()) unsupported(at, "an OrderedDict made from arguments");
            return make(Value::Type::dict);
        }
        if (callable->name != "_rebuild_tensor_v2")
            unsupported(at, "a call of " + callable->text + "." + callable->name);
        // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
        const auto& a = args->items;
        if (a.size() < 6 || a.size() > 7 || a[0]->type != Value::Type::storage || a[1]->type != Value::Type::integer ||
            a[1]->integer < 0) {
            malformed("a tensor is rebuilt from arguments of another kind");
        }
        auto shape = integers(a[2]), strides = integers(a[3]);
        if (!shape || !strides || shape->size() != strides->size()) malformed("a tensor's size and stride disagree");
        auto v = make(Value::Type::tensor);
        v->tensor = PickledTensor{{}, a[0]->name, a[0]->text, a[0]->integer, a[1]->integer, *shape, *strides};
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::string label_;
    std::size_t at_ = 0;
    std::vector<ValuePtr> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint32_t, ValuePtr> memo_;
};

}  // namespace

std::vector<PickledTensor> readStateDictPickle(std::span<const std::uint8_t> pickle, const std::string& label) {
    const ValuePtr result = Machine(pickle, label).run();
    if (result->type != Value::Type::dict) {
        throw ConversionError(ConversionError::Kind::malformedArchive,
                              "The checkpoint " + label + " does not hold a state dict");
    }
    std::vector<PickledTensor> tensors;
    for (const auto& [key, value] : result->map) {
        if (key->type != Value::Type::text) {
            throw ConversionError(ConversionError::Kind::malformedArchive,
                                  "The checkpoint " + label + " holds a state dict key that is not a string");
        }
        if (value->type != Value::Type::tensor) continue;
        PickledTensor t = *value->tensor;
        t.name = key->text;
        tensors.push_back(std::move(t));
    }
    return tensors;
}

}  // namespace sonwright::convert
