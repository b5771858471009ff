#pragma once
// The host tensor exchanged with the host framework.
//
// Header-only: hosts are compiled apart from the library and read these fields
// directly, so the field order and types are fixed (checked below).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

// Element type of a tensor.
enum ZQType : uint32_t {
  FLOAT32 = 0,
  UINT8 = 1,
  INT8 = 2,
  UINT16 = 3,
  INT16 = 4,
  INT32 = 5,
  INT64 = 6,
  FLOAT64 = 7,
  UINT32 = 8,
  UINT64 = 9,
  UNDEFINED = 10,
};

namespace ZQ {

class BasicTensor {
 public:
  struct quant_params_t {
    // One quantisation step: a quantised q stands for scale * (q - zero_point).
    struct scale_t {
      double scale = 0.0;
      int64_t zero_point = 0;
    };
    // -1: one step for the whole tensor; >= 0: the dimension the steps run along.
    int axis = -1;
    std::vector<scale_t> scales{scale_t{1.0, 0}};
  };

  int id = -1;
  std::string name;
  std::vector<size_t> shape;
  quant_params_t quant_params;
  void* data = nullptr;
  bool is_external = false;  // data belongs to someone else and is never freed here
  size_t element_count = 0;
  size_t element_size = 0;
  const std::type_info* element_type = nullptr;

  BasicTensor() = default;
  ~BasicTensor() { dealloc(); }

  BasicTensor(BasicTensor&& other) noexcept { takeFrom(other); }
  BasicTensor& operator=(BasicTensor&& other) noexcept {
    if (this != &other) {
      dealloc();
      takeFrom(other);
    }
    return *this;
  }
  // A copy of a tensor that owns its data owns a copy of the data; sharing the
  // buffer would free it twice.
  BasicTensor(const BasicTensor& other) { copyFrom(other); }
  BasicTensor& operator=(const BasicTensor& other) {
    if (this != &other) {
      BasicTensor copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  // Describes (and, without external data, owns a zeroed) buffer of the given
  // shape and type. A type above UINT64 leaves the tensor unchanged.
  void alloc(int new_id, const std::string& new_name, const std::vector<size_t>& new_shape,
             ZQType type, const quant_params_t& new_quant, void* external_data) {
    if (static_cast<uint32_t>(type) > UINT64) return;
    // Copies first: the arguments may be this tensor's own members.
    std::string name_copy = new_name;
    std::vector<size_t> shape_copy = new_shape;
    quant_params_t quant_copy{new_quant.axis, new_quant.scales};
    dealloc();
    id = new_id;
    name = std::move(name_copy);
    shape = std::move(shape_copy);
    quant_params = std::move(quant_copy);
    element_count = 1;
    // The product may wrap; an owned buffer of the wrapped count would be
    // smaller than the shape it describes. A zero dimension makes it fit again.
    bool too_many = false, has_zero = false;
    for (size_t d : shape) {
      too_many = too_many || (d != 0 && element_count > SIZE_MAX / d);
      has_zero = has_zero || d == 0;
      element_count *= d;
    }
    too_many = too_many && !has_zero;
    element_size = elementSize(type);
    element_type = &elementType(type);
    if (external_data != nullptr) {
      data = external_data;
      is_external = true;
      return;
    }
    if (too_many || (element_size != 0 && element_count > SIZE_MAX / element_size))
      throw std::bad_array_new_length();
    data = new uint8_t[element_count * element_size]();
    is_external = false;
  }

  // Frees owned data and returns to the default (empty) state.
  void dealloc() {
    if (data != nullptr && !is_external) delete[] static_cast<uint8_t*>(data);
    id = -1;
    name.clear();
    shape.clear();
    quant_params = quant_params_t{};
    data = nullptr;
    is_external = false;
    element_count = 0;
    element_size = 0;
    element_type = nullptr;
  }

  static size_t elementSize(ZQType type) {
    switch (type) {
      case UINT8:
      case INT8:
        return 1;
      case UINT16:
      case INT16:
        return 2;
      case FLOAT32:
      case INT32:
      case UINT32:
        return 4;
      case INT64:
      case FLOAT64:
      case UINT64:
        return 8;
      default:
        return 0;
    }
  }

  static const std::type_info& elementType(ZQType type) {
    switch (type) {
      case FLOAT32: return typeid(float);
      case UINT8: return typeid(uint8_t);
      case INT8: return typeid(int8_t);
      case UINT16: return typeid(uint16_t);
      case INT16: return typeid(int16_t);
      case INT32: return typeid(int32_t);
      case INT64: return typeid(int64_t);
      case FLOAT64: return typeid(double);
      case UINT32: return typeid(uint32_t);
      case UINT64: return typeid(uint64_t);
      default: return typeid(void);
    }
  }

  // The text name of an element type ("void" for none or an unknown one).
  static const char* typeName(const std::type_info* type) {
    if (type == nullptr) return "void";
    static const std::pair<const std::type_info*, const char*> names[] = {
        {&typeid(float), "float32"},   {&typeid(uint8_t), "uint8"},   {&typeid(int8_t), "int8"},
        {&typeid(uint16_t), "uint16"}, {&typeid(int16_t), "int16"},   {&typeid(int32_t), "int32"},
        {&typeid(int64_t), "int64"},   {&typeid(double), "float64"},  {&typeid(uint32_t), "uint32"},
        {&typeid(uint64_t), "uint64"},
    };
    for (const auto& [info, text] : names)
      if (*info == *type) return text;
    return "void";
  }

 private:
  void takeFrom(BasicTensor& other) noexcept {
    id = other.id;
    name = std::move(other.name);
    shape = std::move(other.shape);
    quant_params = std::move(other.quant_params);
    data = other.data;
    is_external = other.is_external;
    element_count = other.element_count;
    element_size = other.element_size;
    element_type = other.element_type;
    other.data = nullptr;  // ownership moved: dealloc must not free it
    other.dealloc();
  }

  void copyFrom(const BasicTensor& other) {
    id = other.id;
    name = other.name;
    shape = other.shape;
    quant_params = other.quant_params;
    is_external = other.is_external;
    element_count = other.element_count;
    element_size = other.element_size;
    element_type = other.element_type;
    if (other.data == nullptr || other.is_external) {
      data = other.data;
      return;
    }
    const size_t bytes = element_count * element_size;
    auto* copy = new uint8_t[bytes];
    if (bytes != 0) std::memcpy(copy, other.data, bytes);
    data = copy;
  }
};

using BasicTensorVector = std::vector<BasicTensor>;

// [ id = 3, name = 'x', shape = { 1 224 224 3 }, type = uint8, bytes = 150528 ]
inline std::ostream& operator<<(std::ostream& os, const BasicTensor& t) {
  os << "[ id = " << t.id;
  if (!t.name.empty()) os << ", name = '" << t.name << "'";
  os << ", shape = { ";
  for (size_t d : t.shape) os << d << ' ';
  os << "}, type = " << BasicTensor::typeName(t.element_type)
     << ", bytes = " << t.element_count * t.element_size << " ]";
  return os;
}

// Hosts built elsewhere index these fields by position: keep the 64-bit layout.
#if defined(__LP64__) && defined(__GLIBCXX__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(BasicTensor::quant_params_t::scale_t) == 16);
static_assert(offsetof(BasicTensor::quant_params_t::scale_t, scale) == 0);
static_assert(offsetof(BasicTensor::quant_params_t::scale_t, zero_point) == 8);
static_assert(sizeof(BasicTensor::quant_params_t) == 32);
static_assert(offsetof(BasicTensor::quant_params_t, axis) == 0);
static_assert(offsetof(BasicTensor::quant_params_t, scales) == 8);
static_assert(sizeof(BasicTensor) == 136);
static_assert(offsetof(BasicTensor, id) == 0);
static_assert(offsetof(BasicTensor, name) == 8);
static_assert(offsetof(BasicTensor, shape) == 40);
static_assert(offsetof(BasicTensor, quant_params) == 64);
static_assert(offsetof(BasicTensor, data) == 96);
static_assert(offsetof(BasicTensor, is_external) == 104);
static_assert(offsetof(BasicTensor, element_count) == 112);
static_assert(offsetof(BasicTensor, element_size) == 120);
static_assert(offsetof(BasicTensor, element_type) == 128);
#pragma GCC diagnostic pop
#endif
static_assert(sizeof(ZQType) == 4);

}  // namespace ZQ
