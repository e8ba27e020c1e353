// The program of a layer's link check: it only has to link, with the whole layer beside it.
int main()
{
    return 0;
}
