/*
 * xmlrpcStub.cpp --
 *
 *    A stand-in for the XML-RPC client library that exports every entry
 *    point the management-server client resolves but one
 *    (xmlrpc_client_call2): its load must fail. Nothing here is called.
 */
extern "C" {
void xmlrpc_env_init(void) {}
void xmlrpc_env_set_fault(void) {}
void xmlrpc_DECREF(void) {}
void xmlrpc_env_clean(void) {}
void xmlrpc_client_create(void) {}
void xmlrpc_client_destroy(void) {}
void xmlrpc_client_setup_global_const(void) {}
void xmlrpc_client_teardown_global_const(void) {}
void xmlrpc_server_info_new(void) {}
void xmlrpc_server_info_free(void) {}
void xmlrpc_client_event_loop_finish(void) {}
void xmlrpc_array_read_item(void) {}
void xmlrpc_read_int(void) {}
void xmlrpc_read_string(void) {}
void xmlrpc_struct_read_value(void) {}
void xmlrpc_struct_set_value(void) {}
void xmlrpc_array_new(void) {}
void xmlrpc_string_new(void) {}
void xmlrpc_array_append_item(void) {}
void xmlrpc_int_new(void) {}
void xmlrpc_struct_new(void) {}
void xmlrpc_base64_new(void) {}
void xmlrpc_read_base64(void) {}
void xmlrpc_read_base64_size(void) {}
}
