// The shared library's own translation unit: everything it exports comes from pkcs11_core, linked whole.
