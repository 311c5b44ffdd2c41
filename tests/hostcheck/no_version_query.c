/* A library without the version query and without dependencies (built
   without the C library), so that a symbol lookup in it finds nothing. */
int qv_no_version_query(void) { return 0; }
