// A library that loads fine but exports no GenerateKeyEx.
extern "C" __attribute__((visibility("default"))) int GenerateKey(int seed) { return seed; }
