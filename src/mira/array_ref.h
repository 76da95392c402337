/*
 * Provides a pointer-and-length view through which functions can accept a single element, a
 * vector, a pointer range or a braced list without copying. Indexing with [] is unchecked, whereas
 * at(), front(), back() and slice() throw std::out_of_range. Only vec() and the vector conversion
 * copy the elements.
 */
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace mira {

// Non-owning view of a contiguous array; the viewed array must outlive the view.
template <typename T>
class ArrayRef {
 public:
  using iterator = const T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using value_type = T;
  using size_type = size_t;

  constexpr ArrayRef() : Data(nullptr), Length(0) {}
  // Stores the argument's address, so a view of a temporary is valid only until the full
  // expression ends.
  constexpr ArrayRef(const T& one) : Data(&one), Length(1) {}  // NOLINT: implicit by design
  constexpr ArrayRef(const T* data, size_t length) : Data(data), Length(length) {}
  constexpr ArrayRef(const T* begin, const T* end) : Data(begin), Length(end - begin) {}
  template <typename A>
  ArrayRef(const std::vector<T, A>& vec) : Data(vec.data()), Length(vec.size()) {}  // NOLINT
  // The list's backing array is usually a temporary, so this suits call arguments, not views kept
  // for later.
  constexpr ArrayRef(const std::initializer_list<T>& list)  // NOLINT
      : Data(list.begin() == list.end() ? nullptr : list.begin()), Length(list.size()) {}

  constexpr iterator begin() const { return Data; }
  constexpr iterator end() const { return Data + Length; }
  constexpr const_iterator cbegin() const { return Data; }
  constexpr const_iterator cend() const { return Data + Length; }
  reverse_iterator rbegin() const { return reverse_iterator(end()); }
  reverse_iterator rend() const { return reverse_iterator(begin()); }

  constexpr bool empty() const { return Length == 0; }
  constexpr const T* data() const { return Data; }
  constexpr size_t size() const { return Length; }
  const T& front() const { return at(0); }
  // On an empty view Length - 1 wraps to the largest size_t, which at() rejects.
  const T& back() const { return at(Length - 1); }

  bool equals(ArrayRef other) const {
    if (Length != other.Length) return false;
    for (size_t i = 0; i < Length; ++i) {
      if (!(Data[i] == other.Data[i])) return false;
    }
    return true;
  }

  // m is a count, not an end index: on 5 elements slice(2, 3) gives elements 2 to 4 and slice(2,
  // 4) throws. Testing n first keeps Length - n from wrapping.
  ArrayRef slice(size_t n, size_t m) const {
    if (n > Length || m > Length - n) {
      throw std::out_of_range("ArrayRef slice [" + std::to_string(n) + ", " + std::to_string(n + m) +
                              ") out of a view of " + std::to_string(Length));
    }
    return ArrayRef(Data + n, m);
  }
  // An n past the end becomes slice(n, 0), which throws; n equal to Length gives an empty view.
  ArrayRef slice(size_t n) const { return slice(n, Length - (n > Length ? Length : n)); }

  constexpr const T& operator[](size_t i) const { return Data[i]; }
  const T& at(size_t i) const {
    if (i >= Length) {
      throw std::out_of_range("ArrayRef index " + std::to_string(i) + " out of a view of " +
                              std::to_string(Length));
    }
    return Data[i];
  }

  std::vector<T> vec() const { return std::vector<T>(Data, Data + Length); }
  operator std::vector<T>() const { return vec(); }  // NOLINT

  const T* Data;
  size_t Length;
};

using IntArrayRef = ArrayRef<long>;

}  // namespace mira
