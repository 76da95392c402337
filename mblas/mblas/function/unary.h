#pragma once

// Element-wise functions of one matrix, computed in single precision for every element type
// (Negative, Relu and Relu6 stay in the integer types' own width). The (in, out) forms write in's
// element count of in's type into out, which may be in itself; the one-argument forms return a
// new matrix: in's type for floating-point inputs (and always for Relu, Relu6), else kFloat.

#include "mblas/matrix.h"

namespace mblas {

void Exp(const Matrix& in, Matrix& out);
void Gelu(const Matrix& in, Matrix& out);
void Negative(const Matrix& in, Matrix& out);
void Power(const Matrix& in, float exponent, Matrix& out);
void Relu(const Matrix& in, Matrix& out);
void Relu6(const Matrix& in, Matrix& out);
void Sigmoid(const Matrix& in, Matrix& out);
void Sqrt(const Matrix& in, Matrix& out);
void Tanh(const Matrix& in, Matrix& out);

Matrix Exp(const Matrix& in);
Matrix Gelu(const Matrix& in);
Matrix Power(const Matrix& in, float exponent);
Matrix Relu(const Matrix& in);
Matrix Relu6(const Matrix& in);
Matrix Sigmoid(const Matrix& in);
Matrix Sqrt(const Matrix& in);
Matrix Tanh(const Matrix& in);

}  // namespace mblas
