// The binding of Ghostscript's interpreter library (TPDFBuilder) lives in this folder.
namespace vellumor {
int InterpLibraryVersionPlaceholder() { return 0; }
} // namespace vellumor
