// A consumer's own header of the same name as one of the package's, first on its include path:
// the package's headers must reach their own git.h, never this one.
#error "a package header included the consumer's common/git/git.h instead of its own"
