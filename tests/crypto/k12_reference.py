#!/usr/bin/python3
# KangarooTwelve (empty customization, 32 bytes) written separately from the C++ code, straight from the
# published description: the source of the boundary values in k12_test.cc. Checks itself against the
# published values first, then prints the table rows.
RC=[0x0000000000000001,0x0000000000008082,0x800000000000808A,0x8000000080008000,0x000000000000808B,0x0000000080000001,0x8000000080008081,0x8000000000008009,0x000000000000008A,0x0000000000000088,0x0000000080008009,0x000000008000000A,0x000000008000808B,0x800000000000008B,0x8000000000008089,0x8000000000008003,0x8000000000008002,0x8000000000000080,0x000000000000800A,0x800000008000000A,0x8000000080008081,0x8000000000008080,0x0000000080000001,0x8000000080008008]
M=(1<<64)-1
def rol(x,n): n%=64; return ((x<<n)|(x>>(64-n)))&M
def perm(A):
    for rc in RC[12:]:
        C=[A[x]^A[x+5]^A[x+10]^A[x+15]^A[x+20] for x in range(5)]
        D=[C[(x-1)%5]^rol(C[(x+1)%5],1) for x in range(5)]
        A=[A[i]^D[i%5] for i in range(25)]
        B=[0]*25
        rho=[[0,36,3,41,18],[1,44,10,45,2],[62,6,43,15,61],[28,55,25,21,56],[27,20,39,8,14]]
        for x in range(5):
            for y in range(5):
                B[y+5*((2*x+3*y)%5)]=rol(A[x+5*y],rho[x][y])
        A=[B[i]^((~B[(i%5+1)%5+5*(i//5)])&B[(i%5+2)%5+5*(i//5)]) for i in range(25)]
        A[0]^=rc
    return A
def turboshake(msg,dom,outlen=32):
    rate=168
    data=bytearray(msg)+bytes([dom])
    while len(data)%rate: data.append(0)
    data[-1]^=0x80
    A=[0]*25
    for off in range(0,len(data),rate):
        blk=data[off:off+rate]
        for i in range(21): A[i]^=int.from_bytes(blk[8*i:8*i+8],'little')
        A=perm(A)
    out=b''.join(a.to_bytes(8,'little') for a in A)
    return out[:outlen]
def lenc(x):
    b=x.to_bytes((x.bit_length()+7)//8,'big') if x else b''
    return b+bytes([len(b)])
def k12(m):
    S=m+lenc(0)
    if len(S)<=8192: return turboshake(S,0x07)
    node=S[:8192]+b'\x03'+bytes(7)
    n=0
    for off in range(8192,len(S),8192):
        node+=turboshake(S[off:off+8192],0x0B); n+=1
    node+=lenc(n)+b'\xff\xff'
    return turboshake(node,0x06)
pat=lambda n: bytes(i%251 for i in range(n))
assert k12(b'').hex()=='1ac2d450fc3b4205d19da7bfca1b37513c0803577ac7167f06fe2ce1f0ef39e5'
assert k12(pat(17)).hex()=='6bf75fa2239198db4772e36478f8e19b0f371205f6a9a93a273f51df37122888'
assert k12(pat(289)).hex()=='0c315ebcdedbf61426de7dcf8fb725d1e74675d7f5327a5067f367b108ecb67c'
assert k12(pat(4913)).hex()=='cb552e2ec77d9910701d578b457ddf772c12e322e4ee7fe417f92c758f0d59d0'
assert k12(pat(83521)).hex()=='8701045e22205345ff4dda05555cbb5c3af1a771c2b89baef37db43d9998b9fe'
for n in [159,167,168,200,8191,8192,8193,16383,16384]:
    print(f'{{{n}, "{k12(pat(n)).hex()}"}},')
