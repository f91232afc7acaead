// The floor for the suite's own start: a C++ program that does nothing,
// built with the same compiler and flags as hook_chain.
int main() {
  return 0;
}
