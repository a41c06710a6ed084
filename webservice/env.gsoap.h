// The SOAP envelope parts (Header, Fault) that the gSOAP runtime serialises itself. Generated without a C++
// namespace, so the namespaced bindings of the service and the test service can share one runtime.
