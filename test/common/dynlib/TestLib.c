/* Gives callers one plain C function with a fixed result. */
int quenlo_test_answer(void) {
    return 42;
}
