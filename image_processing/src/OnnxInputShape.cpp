/*
 * Reads the serialized protocol-buffer bytes of a model directly to find one graph input and
 * return its declared dimensions. The path version loads the whole file into a string and passes
 * it to the in-memory version, which gathers input records and initializer names in one pass,
 * picks an input, then decodes its shape by nested field lookups. The views used on the way point
 * into the model's bytes, so that buffer must stay alive and unchanged during the call. Malformed
 * bytes raise std::runtime_error deep in the reader, and the outer functions add context to its
 * text.
 */
#include "OnnxInputShape.h"

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>

namespace zelmor_image_processing {

namespace {

// A reader of the protocol-buffer wire format, just enough to walk the messages below:
// ModelProto.graph (7) -> GraphProto.input (11), .initializer (5, TensorProto.name 8)
// -> ValueInfoProto.name (1), .type (2) -> TypeProto.tensor_type (1) -> .shape (2)
// -> TensorShapeProto.dim (1) -> Dimension.dim_value (1).
struct Reader {
    std::string_view data;
    std::size_t pos = 0;

    bool done() const { return pos >= data.size(); }
    // Seven bits per byte, lowest group first, high bit set while more follow: 0xAC 0x02 gives
    // 0x2C + (2 << 7) = 300. Ten bytes is the limit.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (done()) throw std::runtime_error("truncated");
            const uint8_t byte = static_cast<uint8_t>(data[pos++]);
            v |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return v;
        }
        throw std::runtime_error("bad varint");
    }
    // Next field: its number and wire type; a length-delimited value comes back in *bytes, a
    // varint in *value; other kinds are skipped.
    bool next(uint32_t& field, std::string_view& bytes, uint64_t& value) {
        if (done()) return false;
        // The key packs both parts: 0x3A is 58, so field 7 (58 >> 3) with wire type 2 (58 & 7).
        const uint64_t key = varint();
        field = static_cast<uint32_t>(key >> 3);
        switch (key & 7) {
        case 0: value = varint(); break;
        case 1: skip(8); break;
        case 5: skip(4); break;
        case 2: {
            const uint64_t n = varint();
            // Subtracting keeps the check right for a huge n, where pos + n could wrap; pos never
            // passes data.size().
            if (n > data.size() - pos) throw std::runtime_error("truncated");
            bytes = data.substr(pos, n);
            pos += n;
            break;
        }
        default: throw std::runtime_error("bad wire type");
        }
        return true;
    }
    void skip(std::size_t n) {
        if (n > data.size() - pos) throw std::runtime_error("truncated");
        pos += n;
    }
};

// Field `wanted` of the message, as a nested message or text ("" when absent).
std::string_view sub(std::string_view message, uint32_t wanted) {
    Reader r{message};
    uint32_t f;
    std::string_view b;
    uint64_t v = 0;
    while (r.next(f, b, v))
        if (f == wanted) return b;
    return {};
}

std::vector<int64_t> dims_of(std::string_view value_info) {
    // A missing level yields an empty view, which reads as a message without fields, so an
    // undeclared shape ends as an empty vector, not an error.
    const std::string_view shape = sub(sub(sub(value_info, 2), 1), 2);
    std::vector<int64_t> dims;
    Reader r{shape};
    uint32_t f;
    std::string_view b;
    uint64_t v = 0;
    while (r.next(f, b, v)) {
        if (f != 1) continue;
        Reader d{b};
        uint32_t df;
        std::string_view db;
        uint64_t dv = 0;
        // Stays -1 when the dimension has no dim_value, as with a symbolic size.
        int64_t dim = -1;
        while (d.next(df, db, dv))
            if (df == 1) dim = static_cast<int64_t>(dv);
        dims.push_back(dim);
    }
    return dims;
}

}  // namespace

std::vector<int64_t> onnx_model_input_shape(std::string_view model, std::string_view name) {
    std::set<std::string_view> initializers;
    std::vector<std::string_view> inputs;
    try {
        const std::string_view graph = sub(model, 7);
        Reader r{graph};
        uint32_t f;
        std::string_view b;
        uint64_t v = 0;
        while (r.next(f, b, v)) {
            if (f == 5) initializers.insert(sub(b, 8));
            if (f == 11) inputs.push_back(b);
        }
        // Choosing waits until the whole graph is read, since an initializer may come after the
        // input that shares its name.
        for (std::string_view input : inputs) {
            const std::string_view input_name = sub(input, 1);
            if (name.empty() ? !initializers.count(input_name) : input_name == name) return dims_of(input);
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("not an ONNX model (") + e.what() + ")");
    }
    // Outside the try block, so this message does not get the "not an ONNX model" prefix.
    throw std::runtime_error(name.empty() ? std::string("the model has no input")
                                          : "the model has no input \"" + std::string(name) + "\"");
}

std::vector<int64_t> onnx_input_shape(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return onnx_model_input_shape(file);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace zelmor_image_processing
